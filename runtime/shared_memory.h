// The client segment: the block of shared memory through which a task and
// the QUARN client exchange short text messages.
//
// The segment is 8192 bytes: eight channels of 1024 bytes, each holding at
// most one message. The first byte of a channel says whether a message is
// waiting; the sender writes the text and then sets the flag, the receiver
// copies the text and then clears it. That flag is the only handshake, so a
// sender learns that its message was taken only by seeing the flag cleared.
//
// The client creates the segment, either as System V shared memory under a
// key or as a file ("quarn_mmap_file" in the slot directory) that both sides
// map; the task attaches to it. Both halves live here: the task side
// (attach_segment_by_key, map_segment_file) and the client side
// (CLIENT_SEGMENT_OWNER, used by the client simulator and the tests), so the
// layout is defined once.
//
// Threads: each channel has one writer and one reader; channel_send and
// channel_receive need no lock beyond that. The owner class is used from
// one thread.
#pragma once

#include <string>

constexpr int CHANNEL_BUFFER_SIZE = 1024;
constexpr int CLIENT_SEGMENT_SIZE = 8192;
// Longest message a channel carries; longer texts are cut.
constexpr int CHANNEL_MESSAGE_MAX = CHANNEL_BUFFER_SIZE - 2;

struct CHANNEL_BUFFER {
  char full;                           // 1 = a message is waiting, 0 = empty
  char text[CHANNEL_BUFFER_SIZE - 1];  // the message, zero-terminated
};

// Channel directions are named from the task's side.
struct CLIENT_SEGMENT {
  CHANNEL_BUFFER control_in;    // client to task: suspend, resume, quit, ...
  CHANNEL_BUFFER unused_1;      // not used by the task
  CHANNEL_BUFFER unused_2;      // not used by the task
  CHANNEL_BUFFER graphics_out;  // task to client: web graphics URL, remote desktop
  CHANNEL_BUFFER heartbeat_in;  // client to task: heartbeat, wss, max_wss, suspend_network
  CHANNEL_BUFFER status_out;    // task to client: the status message
  CHANNEL_BUFFER trickle_out;   // task to client: trickle-up and upload notices
  CHANNEL_BUFFER trickle_in;    // client to task: trickle-down and upload statuses
};
static_assert(sizeof(CHANNEL_BUFFER) == CHANNEL_BUFFER_SIZE);
static_assert(sizeof(CLIENT_SEGMENT) == CLIENT_SEGMENT_SIZE);

// Places text (cut to CHANNEL_MESSAGE_MAX characters) in the channel.
// Returns true if placed, false if the channel still held a message (then
// nothing changes).
bool channel_send(CHANNEL_BUFFER& channel, const char* text);

// Takes the waiting message into buffer (at least 1023 bytes) and empties
// the channel. Returns false, leaving buffer untouched, when the channel is
// empty.
bool channel_receive(CHANNEL_BUFFER& channel, char* buffer);
// Whether a message waits in the channel (the reader has not taken it yet).
bool channel_holds_message(const CHANNEL_BUFFER& channel);

// Task side. Each returns 0 and sets segment, or a negative error code.

// Attaches the existing System V segment of that key. -144 (with the
// perror line "shmget in attach_shmem") when there is none, -146 (perror
// "shmat") when it cannot be attached.
int attach_segment_by_key(int key, CLIENT_SEGMENT*& segment);

// Maps the existing file at path as the segment; segment is null and the
// result -144 when the file is missing, empty or cannot be mapped.
int map_segment_file(const char* path, CLIENT_SEGMENT*& segment);

// Plain detach and unmap; 0 or -1. The task itself never calls them.
int detach_segment(CLIENT_SEGMENT* segment);
int unmap_segment(CLIENT_SEGMENT* segment, long length);

// Client side: creates a segment for a task to attach, all channels empty,
// and removes it again (on remove() or destruction). Not copyable.
class CLIENT_SEGMENT_OWNER {
 public:
  CLIENT_SEGMENT_OWNER() = default;
  ~CLIENT_SEGMENT_OWNER();
  CLIENT_SEGMENT_OWNER(const CLIENT_SEGMENT_OWNER&) = delete;
  CLIENT_SEGMENT_OWNER& operator=(const CLIENT_SEGMENT_OWNER&) = delete;

  // A new System V segment under key (which must not exist yet). 0, -144
  // when it exists already or cannot be created, -146 when it cannot be
  // attached.
  int create_by_key(int key);
  // A new System V segment under a key not in use, chosen here; key()
  // tells which. 0 or -144.
  int create_with_free_key();
  // A new file of 8192 zero bytes at path (replacing any file there),
  // mapped shared. 0, -108 when the file cannot be written, -144 when it
  // cannot be mapped.
  int create_file(const char* path);
  // Detaches or unmaps, and removes the System V segment or the file.
  // Safe to call more than once.
  void remove();

  CLIENT_SEGMENT* segment() const { return segment_; }
  // The System V key, or -1 for a mapped file (the init data's shm_key).
  int key() const { return key_; }

 private:
  CLIENT_SEGMENT* segment_ = nullptr;
  int key_ = -1;
  int shm_id_ = -1;
  std::string path_;
};
