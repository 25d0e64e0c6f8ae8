// NAT port-forwarding rules of the VBoxManage substitute (see
// port_forward_rules.h).
#include "tools/vboxmanage/port_forward_rules.h"

#include "tools/vboxmanage/option_cursor.h"
#include "tools/vboxmanage/output.h"

// Keeps empty fields, because add_port_forward() counts on exactly six: "ssh,tcp,,2222,,22" still
// gives six with both addresses empty. An empty text gives one empty field, and a trailing comma
// adds an empty last one.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    fields.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

// Works in three steps: check the fields, normalise the rule, then compare it with the same
// adapter's rules. config changes only after every check has passed, so a refused rule leaves it
// as it was.
int add_port_forward(CONTEXT& ctx, MACHINE_CONFIG& config, int nic, const std::string& rule_text,
                     const char* file) {
  ERROR_ORIGIN origin{
      "NATEngineWrap",
      "INATEngine",
      "AddRedirect(Bstr(strName).raw(), proto, Bstr(strHostIp).raw(), RTStrToUInt16(strHostPort), "
      "Bstr(strGuestIp).raw(), RTStrToUInt16(strGuestPort))",
      file,
      1758,
      true};
  std::vector<std::string> fields = split_commas(rule_text);
  if (fields.size() != 6 || (fields[1] != "tcp" && fields[1] != "udp") || !valid_port(fields[3]) ||
      !valid_port(fields[5])) {
    return syntax_error(ctx, "Invalid NAT port-forwarding rule '" + rule_text + "'");
  }
  // Ports go through a number and back to drop leading zeros: "0080" becomes "80". The duplicate
  // test below compares ports as text and relies on this.
  PORT_FORWARD rule{nic,
                    fields[0],
                    fields[1],
                    fields[2],
                    std::to_string(std::stoul(fields[3])),
                    fields[4],
                    std::to_string(std::stoul(fields[5]))};
  // The NAT engine names a rule that came without a name.
  if (rule.name.empty()) rule.name = rule.proto + "_" + rule.host_port + "_" + rule.guest_port;
  // The generated name takes part in this test too, so it has to be filled in before the loop. For
  // ",tcp,,2222,,22" it is "tcp_2222_22". The same host port may serve tcp and udp, or two
  // different host addresses.
  for (const PORT_FORWARD& existing : config.port_forwards) {
    if (existing.nic != nic) continue;
    if (existing.name == rule.name) {
      print_api_error("A NAT rule of this name already exists", NS_ERROR_INVALID_ARG, origin);
      return EXIT_API_FAILURE;
    }
    if (existing.host_port == rule.host_port && existing.host_ip == rule.host_ip &&
        existing.proto == rule.proto) {
      print_api_error("A NAT rule for this host port and this host IP already exists",
                      NS_ERROR_INVALID_ARG, origin);
      return EXIT_API_FAILURE;
    }
  }
  config.port_forwards.push_back(rule);
  return EXIT_OK;
}

int delete_port_forward(MACHINE_CONFIG& config, int nic, const std::string& name,
                        const char* file) {
  // Stops at the first match, so the indices shifted by erase() are not used again.
  for (size_t i = 0; i < config.port_forwards.size(); ++i) {
    if (config.port_forwards[i].nic == nic && config.port_forwards[i].name == name) {
      config.port_forwards.erase(config.port_forwards.begin() + static_cast<long>(i));
      return EXIT_OK;
    }
  }
  print_plain_code_error(NS_ERROR_INVALID_ARG, "Invalid argument value",
                         "RemoveRedirect(Bstr(ValueUnion.psz).raw())", file, 1767);
  return EXIT_API_FAILURE;
}

// The value is compared at full width before anything narrows it: 65535 passes and 70000 is
// refused rather than wrapping to 4464. Port 0 is accepted.
bool valid_port(const std::string& text) {
  unsigned long long port = 0;
  return !text.empty() && parse_uint(text, port) && port <= 65535;
}
