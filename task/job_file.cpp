// The job description parser: vbox_job.xml into VBOX_JOB.
//
// The document is a flat list of simple elements in any order; a later
// occurrence of a single-valued element overrides an earlier one, and the
// repeated elements append to their lists. Anything the parser does not know
// is logged item by item (start tag, text, end tag) and otherwise ignored.
#include "task/job_file.h"

#include <cstdio>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/text_stream.h"
#include "lib/xml_scanner.h"
#include "runtime/init_data.h"
#include "task/wrapper_log.h"

namespace {

// Highest port number; an expanded port-forward range stops there.
constexpr long long MAX_PORT = 65535;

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

// One element the parser knows inside its record's element: take() reads it
// into the record when the scanner's current item is its start tag, and
// tells whether it did. The tables below are the parser: the parse loops try
// their entries in order, and job_file_element_names() and
// port_forward_element_names() list them.
template <typename RECORD>
struct ELEMENT {
    const char* name;
    bool (*take)(XML_SCANNER& xp, const char* name, RECORD& record);
};

// A single-valued element: its value goes into the field.
template <typename RECORD, auto FIELD>
bool take_field(XML_SCANNER& xp, const char* name, RECORD& record) {
    return take_value(xp, name, record.*FIELD);
}
template <auto FIELD>
constexpr auto job_field = take_field<VBOX_JOB, FIELD>;
template <auto FIELD>
constexpr auto rule_field = take_field<VBOX_PORT_FORWARD, FIELD>;

// A repeated element whose string value is appended to the list.
template <auto LIST>
bool append_string(XML_SCANNER& xp, const char* name, VBOX_JOB& job) {
    std::string value;
    if (!xp.take_string(name, value)) return false;
    (job.*LIST).push_back(value);
    return true;
}

bool append_intermediate_upload(XML_SCANNER& xp, const char* name, VBOX_JOB& job) {
    INTERMEDIATE_UPLOAD upload;
    if (!xp.take_string(name, upload.file)) return false;
    job.intermediate_upload_files.push_back(upload);
    return true;
}

bool append_port_forward(XML_SCANNER& xp, const char* name, VBOX_JOB& job);

// In the order they are tried.
const ELEMENT<VBOX_JOB> JOB_ELEMENTS[] = {
    {"vm_disk_controller_type", job_field<&VBOX_JOB::vm_disk_controller_type>},
    {"vm_disk_controller_model", job_field<&VBOX_JOB::vm_disk_controller_model>},
    {"os_name", job_field<&VBOX_JOB::os_name>},
    {"memory_size_mb", job_field<&VBOX_JOB::memory_size_mb>},
    {"job_duration", job_field<&VBOX_JOB::job_duration>},
    {"minimum_checkpoint_interval", job_field<&VBOX_JOB::minimum_checkpoint_interval>},
    {"minimum_heartbeat_interval", job_field<&VBOX_JOB::minimum_heartbeat_interval>},
    {"fraction_done_filename", job_field<&VBOX_JOB::fraction_done_filename>},
    {"heartbeat_filename", job_field<&VBOX_JOB::heartbeat_filename>},
    {"completion_trigger_file", job_field<&VBOX_JOB::completion_trigger_file>},
    {"temporary_exit_trigger_file", job_field<&VBOX_JOB::temporary_exit_trigger_file>},
    {"enable_vesk_dataformat", job_field<&VBOX_JOB::enable_vesk_dataformat>},
    {"enable_network", job_field<&VBOX_JOB::enable_network>},
    {"network_bridged_mode", job_field<&VBOX_JOB::network_bridged_mode>},
    {"enable_shared_directory", job_field<&VBOX_JOB::enable_shared_directory>},
    {"enable_scratch_directory", job_field<&VBOX_JOB::enable_scratch_directory>},
    {"enable_floppyio", job_field<&VBOX_JOB::enable_floppyio>},
    {"enable_cache_disk", job_field<&VBOX_JOB::enable_cache_disk>},
    {"enable_isocontextualization", job_field<&VBOX_JOB::enable_isocontextualization>},
    {"enable_remotedesktop", job_field<&VBOX_JOB::enable_remotedesktop>},
    {"enable_kelm", job_field<&VBOX_JOB::enable_kelm>},
    {"enable_graphics_support", job_field<&VBOX_JOB::enable_graphics_support>},
    {"enable_vm_savestate_usage", job_field<&VBOX_JOB::enable_vm_savestate_usage>},
    {"disable_automatic_checkpoints", job_field<&VBOX_JOB::disable_automatic_checkpoints>},
    {"pf_guest_port", job_field<&VBOX_JOB::pf_guest_port>},
    {"pf_host_port", job_field<&VBOX_JOB::pf_host_port>},
    {"copy_to_shared", append_string<&VBOX_JOB::copy_to_shared>},
    {"trickle_trigger_file", append_string<&VBOX_JOB::trickle_trigger_files>},
    {"intermediate_upload_file", append_intermediate_upload},
    {"port_forward", append_port_forward},
};

const ELEMENT<VBOX_PORT_FORWARD> PORT_FORWARD_ELEMENTS[] = {
    {"is_remote", rule_field<&VBOX_PORT_FORWARD::is_remote>},
    {"host_port", rule_field<&VBOX_PORT_FORWARD::host_port>},
    {"guest_port", rule_field<&VBOX_PORT_FORWARD::guest_port>},
    {"nports", rule_field<&VBOX_PORT_FORWARD::nports>},
};

// True when the current item is one of the elements and was read into the
// record.
template <typename RECORD, size_t N>
bool take_element(XML_SCANNER& xp, const ELEMENT<RECORD> (&elements)[N], RECORD& record) {
    for (const ELEMENT<RECORD>& element : elements) {
        if (element.take(xp, element.name, record)) return true;
    }
    return false;
}

template <typename RECORD, size_t N>
std::vector<std::string> element_names(const ELEMENT<RECORD> (&elements)[N]) {
    std::vector<std::string> names;
    for (const ELEMENT<RECORD>& element : elements) names.push_back(element.name);
    return names;
}

// Appends the rule, or the nports single rules of a range, each next one
// with both ports one higher. A range runs over port numbers only: one that
// starts below 0 adds nothing, where it would otherwise climb through up to
// two billion negative "ports" and take all the memory there is.
void append_port_forwards(const VBOX_PORT_FORWARD& rule, std::vector<VBOX_PORT_FORWARD>& rules) {
    if (rule.nports == 0) {
        rules.push_back(rule);
        return;
    }
    if (rule.nports > 0 && (rule.host_port < 0 || rule.guest_port < 0)) {
        wrapper_log("WARNING: port_forward range from host port %d (guest port %d) starts below "
                    "port 0; %d rules were not added.",
                    rule.host_port, rule.guest_port, rule.nports);
        return;
    }
    for (long long i = 0; i < rule.nports; i++) {
        long long host_port = rule.host_port + i;
        long long guest_port = rule.guest_port + i;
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
        single.nports = 0;
        rules.push_back(single);
    }
}

// A port_forward element: the rule, or the single rules of its range. A bad
// rule is logged by its parser and kept as read.
bool append_port_forward(XML_SCANNER& xp, const char* name, VBOX_JOB& job) {
    if (!xp.item_is(name)) return false;
    VBOX_PORT_FORWARD rule;
    rule.parse(xp);
    append_port_forwards(rule, job.port_forwards);
    return true;
}

// The body of the parse once the file is open.
int parse_document(XML_SCANNER& xp, VBOX_JOB& job) {
    if (!xp.expect_root("vbox_job")) return ERR_XML_SYNTAX;
    while (!xp.next_item()) {
        if (!xp.item_is_tag) {
            wrapper_log("VBOX_JOB::parse(): unexpected text %s", xp.item);
            continue;
        }
        if (xp.item_is("/vbox_job")) return 0;
        if (take_element(xp, JOB_ELEMENTS, job)) continue;
        wrapper_log("VBOX_JOB::parse(): unexpected text %s", xp.item);
    }
    return ERR_XML_SYNTAX;
}

}  // namespace

std::vector<std::string> job_file_element_names() { return element_names(JOB_ELEMENTS); }

std::vector<std::string> port_forward_element_names() { return element_names(PORT_FORWARD_ELEMENTS); }

void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_SCANNER& xp) {
    while (!xp.next_item()) {
        if (xp.item_is_tag && xp.item_is("/port_forward")) {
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
        if (xp.item_is_tag && take_element(xp, PORT_FORWARD_ELEMENTS, *this)) continue;
        wrapper_log("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.item);
    }
    return ERR_XML_SYNTAX;
}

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
    resolve_soft_link("vbox_job.xml", path, sizeof(path));
    return parse_file(path);
}

int VBOX_JOB::parse_file(const char* path) {
    FILE* f = fopen_retry(path, "r");
    if (!f) {
        wrapper_log("VBOX_JOB::parse(): can't open job file %s", path);
        return ERR_FOPEN;
    }
    int retval = parse_open_file(f);
    fclose(f);
    return retval;
}

int VBOX_JOB::parse_open_file(FILE* f) {
    TEXT_STREAM stream;
    stream.attach_file(f);
    XML_SCANNER xp(stream);
    return parse_document(xp, *this);
}
