// The job description parser: vbox_job.xml into VBOX_JOB.
//
// The document is a flat list of simple elements in any order; a later
// occurrence of a single-valued element overrides an earlier one, and the
// repeated elements append to their lists. Anything the parser does not know
// is logged item by item (start tag, text, end tag) and otherwise ignored.
#include "wrapper/job_file.h"

#include <cstdio>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/text_stream.h"
#include "lib/xml_scanner.h"
#include "runtime/init_data.h"
#include "wrapper/wrapper_log.h"

namespace {

// Highest port number; an expanded port-forward range stops there.
constexpr long long MAX_PORT = 65535;

// Ties an element name to the VBOX_JOB member that receives its value, so one take_field template
// can serve all five tables below. FIELD also decides how the text is read, because it selects the
// take_value overload. A further element of a type already covered needs only a new row.
template <typename FIELD>
struct FIELD_ELEMENT {
    const char* name;
    FIELD VBOX_JOB::*field;
};

// Single-valued elements by type, in the order they are tried.
const FIELD_ELEMENT<std::string> STRING_ELEMENTS[] = {
    {"vm_disk_controller_type", &VBOX_JOB::vm_disk_controller_type},
    {"vm_disk_controller_model", &VBOX_JOB::vm_disk_controller_model},
    {"os_name", &VBOX_JOB::os_name},
};
const FIELD_ELEMENT<double> DOUBLE_ELEMENTS[] = {
    {"memory_size_mb", &VBOX_JOB::memory_size_mb},
    {"job_duration", &VBOX_JOB::job_duration},
    {"minimum_checkpoint_interval", &VBOX_JOB::minimum_checkpoint_interval},
    {"minimum_heartbeat_interval", &VBOX_JOB::minimum_heartbeat_interval},
};
const FIELD_ELEMENT<std::string> FILENAME_ELEMENTS[] = {
    {"fraction_done_filename", &VBOX_JOB::fraction_done_filename},
    {"heartbeat_filename", &VBOX_JOB::heartbeat_filename},
    {"completion_trigger_file", &VBOX_JOB::completion_trigger_file},
    {"temporary_exit_trigger_file", &VBOX_JOB::temporary_exit_trigger_file},
};
const FIELD_ELEMENT<bool> BOOL_ELEMENTS[] = {
    {"enable_vesk_dataformat", &VBOX_JOB::enable_vesk_dataformat},
    {"enable_network", &VBOX_JOB::enable_network},
    {"network_bridged_mode", &VBOX_JOB::network_bridged_mode},
    {"enable_shared_directory", &VBOX_JOB::enable_shared_directory},
    {"enable_scratch_directory", &VBOX_JOB::enable_scratch_directory},
    {"enable_floppyio", &VBOX_JOB::enable_floppyio},
    {"enable_cache_disk", &VBOX_JOB::enable_cache_disk},
    {"enable_isocontextualization", &VBOX_JOB::enable_isocontextualization},
    {"enable_remotedesktop", &VBOX_JOB::enable_remotedesktop},
    {"enable_kelm", &VBOX_JOB::enable_kelm},
    {"enable_graphics_support", &VBOX_JOB::enable_graphics_support},
    {"enable_vm_savestate_usage", &VBOX_JOB::enable_vm_savestate_usage},
    {"disable_automatic_checkpoints", &VBOX_JOB::disable_automatic_checkpoints},
};
// The pair is stored as read: it is neither checked against MAX_PORT nor turned into an entry of
// port_forwards.
const FIELD_ELEMENT<int> INT_ELEMENTS[] = {
    {"pf_guest_port", &VBOX_JOB::pf_guest_port},
    {"pf_host_port", &VBOX_JOB::pf_host_port},
};

// These overloads put the scanner's differently named readers under one name, so the type of the
// member picks the reader at compile time. Since value is a non-const reference, a table of some
// other type fails to compile instead of being converted silently.
bool take_value(XML_SCANNER& xp, const char* name, std::string& value) {
    return xp.take_string(name, value);
}
bool take_value(XML_SCANNER& xp, const char* name, double& value) {
    return xp.take_double(name, value);
}
bool take_value(XML_SCANNER& xp, const char* name, bool& value) {
    return xp.take_bool(name, value);
}
bool take_value(XML_SCANNER& xp, const char* name, int& value) {
    return xp.take_int(name, value);
}

// True when the current item is one of the elements and its value was read
// into the job.
template <typename FIELD, size_t N>
bool take_field(XML_SCANNER& xp, const FIELD_ELEMENT<FIELD> (&elements)[N], VBOX_JOB& job) {
    for (const FIELD_ELEMENT<FIELD>& element : elements) {
        // The member access binds tighter than .*, so element.field is fetched first and then
        // applied to job; the reader writes straight into the job. The first element that accepts
        // the item ends the search.
        if (take_value(xp, element.name, job.*element.field)) return true;
    }
    return false;
}

// Appends the rule, or the nports single rules of a range, each next one
// with both ports one higher.
void append_port_forwards(const VBOX_PORT_FORWARD& rule, std::vector<VBOX_PORT_FORWARD>& rules) {
    // Zero means the rule is not a range, and it is copied without any port check. A range of one
    // takes the loop instead and also yields one rule.
    if (rule.nports == 0) {
        rules.push_back(rule);
        return;
    }
    for (long long i = 0; i < rule.nports; i++) {
        // The sums are made in long long so that a large port or count from the file cannot
        // overflow int before the comparison with MAX_PORT.
        long long host_port = rule.host_port + i;
        long long guest_port = rule.guest_port + i;
        // The range ends as soon as either port passes the limit, and the rules already added
        // stay. With host port 65534, guest port 80 and nports 5, the passes for 65534 and 65535
        // add rules; at i = 2 the host port would be 65536, so 5 - 2 = 3 rules are reported as not
        // added.
        if (host_port > MAX_PORT || guest_port > MAX_PORT) {
            wrapper_log("WARNING: port_forward range from host port %d (guest port %d) ends at "
                        "port %lld; %d rules were not added.",
                        rule.host_port, rule.guest_port, MAX_PORT, static_cast<int>(rule.nports - i));
            return;
        }
        VBOX_PORT_FORWARD single;
        single.host_port = static_cast<int>(host_port);
        single.guest_port = static_cast<int>(guest_port);
        single.is_remote = rule.is_remote;
        // Each expanded rule is marked as a single one, so nobody reading the list has to expand
        // it again.
        single.nports = 0;
        rules.push_back(single);
    }
}

// The body of the parse once the file is open.
int parse_document(XML_SCANNER& xp, VBOX_JOB& job) {
    if (!xp.expect_root("vbox_job")) return ERR_XML_SYNTAX;
    // next_item() returns true when there is nothing more to read, hence the negation.
    while (!xp.next_item()) {
        if (!xp.item_is_tag) {
            wrapper_log("VBOX_JOB::parse(): unexpected text %s", xp.item);
            continue;
        }
        // The closing root tag is the only way to succeed; whatever follows it in the file is not
        // read.
        if (xp.item_is("/vbox_job")) return 0;
        if (take_field(xp, STRING_ELEMENTS, job)) continue;
        if (take_field(xp, DOUBLE_ELEMENTS, job)) continue;
        if (take_field(xp, FILENAME_ELEMENTS, job)) continue;
        if (take_field(xp, BOOL_ELEMENTS, job)) continue;
        if (take_field(xp, INT_ELEMENTS, job)) continue;
        std::string name;
        if (xp.take_string("copy_to_shared", name)) {
            job.copy_to_shared.push_back(name);
            continue;
        }
        if (xp.take_string("trickle_trigger_file", name)) {
            job.trickle_trigger_files.push_back(name);
            continue;
        }
        if (xp.take_string("intermediate_upload_file", name)) {
            // Only the file name comes from the document; the other members keep the values the
            // type gives them.
            INTERMEDIATE_UPLOAD upload;
            upload.file = name;
            job.intermediate_upload_files.push_back(upload);
            continue;
        }
        if (xp.item_is("port_forward")) {
            VBOX_PORT_FORWARD rule;
            rule.parse(xp);  // a bad rule is logged and kept as read
            append_port_forwards(rule, job.port_forwards);
            continue;
        }
        wrapper_log("VBOX_JOB::parse(): unexpected text %s", xp.item);
    }
    // The input ended before the closing root tag. Values read up to here remain in job, so a
    // caller must go by the return value and not by the fields.
    return ERR_XML_SYNTAX;
}

}  // namespace

void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

// Carries on after the start tag that parse_document has matched and consumes items through the
// closing tag, so the outer loop resumes behind the element. Members are not reset first: an
// element that is absent leaves its member as it was.
int VBOX_PORT_FORWARD::parse(XML_SCANNER& xp) {
    while (!xp.next_item()) {
        if (xp.item_is_tag && xp.item_is("/port_forward")) {
            // The ports are checked only at the closing tag because the elements may come in any
            // order. Zero stands for "not given", so an explicit 0 is refused too.
            if (host_port == 0) {
                wrapper_log("VBOX_PORT_FORWARD::parse(): unspecified host port");
                return ERR_XML_SYNTAX;
            }
            if (guest_port == 0) {
                wrapper_log("VBOX_PORT_FORWARD::parse(): unspecified guest port");
                return ERR_XML_SYNTAX;
            }
            return 0;
        }
        if (xp.item_is_tag) {
            if (xp.take_bool("is_remote", is_remote)) continue;
            if (xp.take_int("host_port", host_port)) continue;
            if (xp.take_int("guest_port", guest_port)) continue;
            if (xp.take_int("nports", nports)) continue;
        }
        wrapper_log("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.item);
    }
    return ERR_XML_SYNTAX;
}

// These defaults hold for elements the document omits, which matters most for those that are not
// zero or empty: the ide controller with model PIIX4, and 600 for both minimum intervals. Parsing
// does not call this itself.
void VBOX_JOB::clear() {
    os_name.clear();
    vm_disk_controller_type = "ide";
    vm_disk_controller_model = "PIIX4";
    memory_size_mb = 0;
    enable_vesk_dataformat = false;
    enable_isocontextualization = false;
    enable_cache_disk = false;
    enable_network = false;
    network_bridged_mode = false;
    enable_shared_directory = false;
    enable_scratch_directory = false;
    enable_floppyio = false;
    enable_remotedesktop = false;
    enable_kelm = false;
    enable_graphics_support = false;
    enable_vm_savestate_usage = false;
    disable_automatic_checkpoints = false;
    job_duration = 0;
    fraction_done_filename.clear();
    heartbeat_filename.clear();
    minimum_heartbeat_interval = 600;
    pf_guest_port = 0;
    pf_host_port = 0;
    minimum_checkpoint_interval = 600;
    completion_trigger_file.clear();
    temporary_exit_trigger_file.clear();
}

int VBOX_JOB::parse() {
    char path[1024];
    // The parser opens the resolved path, so vbox_job.xml may be a link to the real file.
    resolve_soft_link("vbox_job.xml", path, sizeof(path));
    return parse_file(path);
}

int VBOX_JOB::parse_file(const char* path) {
    FILE* f = fopen_retry(path, "r");
    if (!f) {
        wrapper_log("VBOX_JOB::parse(): can't open job file %s", path);
        return ERR_FOPEN;
    }
    // The result is kept until the file is closed, so a syntax error releases f just as success
    // does.
    int retval = parse_open_file(f);
    fclose(f);
    return retval;
}

int VBOX_JOB::parse_open_file(FILE* f) {
    // The scanner reads through the stream, so the stream is declared first and destroyed last.
    // Closing f is left to parse_file.
    TEXT_STREAM stream;
    stream.attach_file(f);
    XML_SCANNER xp(stream);
    return parse_document(xp, *this);
}
