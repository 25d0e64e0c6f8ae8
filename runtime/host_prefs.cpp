// The host description and proxy settings of the init data, and the XML
// escaping shared by the runtime's writers.
#include "runtime/host_prefs.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/text_format.h"
#include "lib/text_stream.h"
#include "lib/xml_scanner.h"

// Turns the host_info and proxy_info elements into fixed-size records and back. Each parse takes
// over a scanner that stands just after the start tag, offers the current tag to one field after
// another until one takes it, and stops at its end tag. Neither parse resets its record first, so
// a reused record needs reset beforehand or old values show through where elements are absent. The
// writers print tags the readers know and pass free text through the escaping function, which
// needs a non-null, terminated string.
std::string escape_xml_text(const char* text) {
  std::string out;
  // The bytes are walked as unsigned. With a signed char, byte 233 would be negative, fail the
  // test for 128 or more and be dropped instead of becoming "&#233;".
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    unsigned char c = *p;
    if (c == '<') {
      out += "&lt;";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c >= 128 || c == '\t' || c == '\n' || c == '\r') {
      // The longest reference is "&#255;", six characters and the terminator, so eight bytes are
      // enough.
      char reference[8];
      snprintf(reference, sizeof reference, "&#%d;", c);
      out += reference;
    } else if (c >= 32) {
      // Quotes and ">" also pass through here unchanged, so the result suits element text but not
      // attribute values.
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The value goes through a larger buffer first, so that a long one can be shortened rather than
// refused: 300 characters for a 256-byte field end as the first 255. When the tag is another one,
// the field is left untouched, which lets callers try names in sequence.
bool take_field_text(XML_SCANNER& xp, const char* name, char* field, int size) {
  char value[4096];
  if (!xp.take_text(name, value, sizeof value)) return false;
  copy_bounded(field, value, size);
  return true;
}

// A text is emptied by its first byte alone; the bytes behind it stay, so the fields must be read
// as terminated strings. The constructor and TASK_INIT_DATA::reset both rely on this to give
// defaults to elements a file leaves out.
void HOST_RECORD::reset() {
  timezone = 0;
  domain_name[0] = ip_addr[0] = host_cpid[0] = 0;
  p_ncpus = 0;
  p_vendor[0] = p_model[0] = p_features[0] = 0;
  p_fpops = p_iops = p_membw = p_calculated = 0;
  p_vm_extensions_disabled = false;
  m_nbytes = m_cache = m_swap = d_total = d_free = 0;
  os_name[0] = os_version[0] = product_name[0] = mac_address[0] = virtualbox_version[0] = 0;
  opencl_cpu_prop_count = 0;
}

// next_item returns true at the end of the input, so the loop ends normally only through the
// return at the end tag. Each successful take consumes the element and goes on to the next item.
int HOST_RECORD::parse(XML_SCANNER& xp) {
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.item_is("/host_info")) return 0;
    if (xp.take_int("timezone", timezone)) continue;
    if (take_field_text(xp, "domain_name", domain_name, sizeof domain_name)) continue;
    if (take_field_text(xp, "ip_addr", ip_addr, sizeof ip_addr)) continue;
    if (take_field_text(xp, "host_cpid", host_cpid, sizeof host_cpid)) continue;
    if (xp.take_int("p_ncpus", p_ncpus)) continue;
    if (take_field_text(xp, "p_vendor", p_vendor, sizeof p_vendor)) continue;
    if (take_field_text(xp, "p_model", p_model, sizeof p_model)) continue;
    if (take_field_text(xp, "p_features", p_features, sizeof p_features)) {
      // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
      // "SSE2 AVX" is stored as "sse2 avx".
      for (char* p = p_features; *p; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
      continue;
    }
    if (xp.take_double("p_fpops", p_fpops)) {
      // The sign is dropped after the value is stored, so -2.5e9 in the file becomes 2.5e9 in the
      // record. The next two values are treated alike.
      p_fpops = fabs(p_fpops);
      continue;
    }
    if (xp.take_double("p_iops", p_iops)) {
      p_iops = fabs(p_iops);
      continue;
    }
    if (xp.take_double("p_membw", p_membw)) {
      p_membw = fabs(p_membw);
      continue;
    }
    if (xp.take_double("p_calculated", p_calculated)) continue;
    if (xp.take_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
    if (xp.take_double("m_nbytes", m_nbytes)) continue;
    if (xp.take_double("m_cache", m_cache)) continue;
    if (xp.take_double("m_swap", m_swap)) continue;
    if (xp.take_double("d_total", d_total)) continue;
    if (xp.take_double("d_free", d_free)) continue;
    if (take_field_text(xp, "os_name", os_name, sizeof os_name)) continue;
    if (take_field_text(xp, "os_version", os_version, sizeof os_version)) continue;
    if (take_field_text(xp, "virtualbox_version", virtualbox_version, sizeof virtualbox_version))
      continue;
    // Nothing reads the coprocessor and OpenCL descriptions; their
    // elements are consumed whole so that their children are not taken
    // for host fields.
    if (xp.item_is("coprocs")) {
      xp.skip_element(xp.item, false, "HOST_RECORD::parse");
      continue;
    }
    if (xp.item_is("opencl_cpu_prop")) {
      xp.skip_element(xp.item, false, "HOST_RECORD::parse");
      // The element is skipped before the limit is tested, so a fifth platform is still consumed
      // but the count stays at 4.
      if (opencl_cpu_prop_count < MAX_OPENCL_CPU_PLATFORMS) opencl_cpu_prop_count++;
      continue;
    }
    // Anything else is passed over one item at a time.
  }
  // Reached only when the input ended before the end tag. Fields read up to then keep their new
  // values.
  return ERR_XML_SYNTAX;
}

void HOST_RECORD::write(TEXT_STREAM& out, bool include_network_identity,
                        bool include_coprocessors) const {
  out.stream_printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
  if (include_network_identity) {
    out.stream_printf("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n", domain_name,
                      ip_addr);
  }
  // The strings made by escape_xml_text are temporaries that live until this whole call ends, so
  // their c_str pointers stay valid while it prints. %f keeps six decimals: 0.1234567 is written
  // as 0.123457.
  out.stream_printf(
      "    <host_cpid>%s</host_cpid>\n"
      "    <p_ncpus>%d</p_ncpus>\n"
      "    <p_vendor>%s</p_vendor>\n"
      "    <p_model>%s</p_model>\n"
      "    <p_features>%s</p_features>\n"
      "    <p_fpops>%f</p_fpops>\n"
      "    <p_iops>%f</p_iops>\n"
      "    <p_membw>%f</p_membw>\n"
      "    <p_calculated>%f</p_calculated>\n"
      "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
      "    <m_nbytes>%f</m_nbytes>\n"
      "    <m_cache>%f</m_cache>\n"
      "    <m_swap>%f</m_swap>\n"
      "    <d_total>%f</d_total>\n"
      "    <d_free>%f</d_free>\n"
      "    <os_name>%s</os_name>\n"
      "    <os_version>%s</os_version>\n",
      host_cpid, p_ncpus, escape_xml_text(p_vendor).c_str(), escape_xml_text(p_model).c_str(),
      escape_xml_text(p_features).c_str(), p_fpops, p_iops, p_membw, p_calculated,
      p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap, d_total, d_free,
      escape_xml_text(os_name).c_str(), escape_xml_text(os_version).c_str());
  // This text and the next two are left out when empty, as they are after reset.
  if (product_name[0]) {
    out.stream_printf("    <product_name>%s</product_name>\n",
                      escape_xml_text(product_name).c_str());
  }
  if (mac_address[0]) out.stream_printf("    <mac_address>%s</mac_address>\n", mac_address);
  if (virtualbox_version[0]) {
    out.stream_printf("    <virtualbox_version>%s</virtualbox_version>\n",
                      escape_xml_text(virtualbox_version).c_str());
  }
  // No coprocessor contents are kept, so there is nothing to write for
  // them; the OpenCL platforms keep their count.
  (void)include_coprocessors;
  // One empty element is written for each platform counted. A count of 2 gives two elements, which
  // parse counts back to 2.
  for (int i = 0; i < opencl_cpu_prop_count; i++) {
    out.stream_printf("    <opencl_cpu_prop>\n    </opencl_cpu_prop>\n");
  }
  out.stream_printf("</host_info>\n");
}

// The ports start at 80, so a proxy_info that names a server but no port yields port 80.
void PROXY_SETTINGS::reset() {
  present = false;
  use_http_proxy = use_http_auth = use_socks_proxy = false;
  http_server_name[0] = http_user_name[0] = http_user_passwd[0] = 0;
  socks_server_name[0] = socks5_user_name[0] = socks5_user_passwd[0] = 0;
  no_proxy[0] = 0;
  http_server_port = 80;
  socks_server_port = 80;
  autodetect_protocol = 0;
  autodetect_server_name[0] = 0;
  autodetect_port = 80;
}

int PROXY_SETTINGS::parse(XML_SCANNER& xp) {
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.item_is("/proxy_info")) {
      // Worked out only at the end tag, from the names and not from the use flags: use_http_proxy
      // without any server name still gives false. If the input ends early, the earlier value
      // stays.
      present = http_server_name[0] || socks_server_name[0];
      return 0;
    }
    if (xp.take_bool("use_http_proxy", use_http_proxy)) continue;
    if (xp.take_bool("use_http_auth", use_http_auth)) continue;
    if (take_field_text(xp, "http_server_name", http_server_name, sizeof http_server_name))
      continue;
    if (xp.take_int("http_server_port", http_server_port)) continue;
    if (take_field_text(xp, "http_user_name", http_user_name, sizeof http_user_name)) continue;
    if (take_field_text(xp, "http_user_passwd", http_user_passwd, sizeof http_user_passwd))
      continue;
    if (xp.take_bool("use_socks_proxy", use_socks_proxy)) continue;
    if (take_field_text(xp, "socks_server_name", socks_server_name, sizeof socks_server_name))
      continue;
    if (xp.take_int("socks_server_port", socks_server_port)) continue;
    if (take_field_text(xp, "socks5_user_name", socks5_user_name, sizeof socks5_user_name))
      continue;
    if (take_field_text(xp, "socks5_user_passwd", socks5_user_passwd, sizeof socks5_user_passwd))
      continue;
    if (take_field_text(xp, "no_proxy", no_proxy, sizeof no_proxy)) continue;
  }
  return ERR_XML_SYNTAX;
}

// A flag is written as an empty element when true and left out when false, so reading false back
// depends on the record having been reset. The present field is not written, since parse derives
// it from the server names.
void PROXY_SETTINGS::write(TEXT_STREAM& out) const {
  out.stream_printf("<proxy_info>\n");
  if (use_http_proxy) out.stream_printf("    <use_http_proxy/>\n");
  if (use_socks_proxy) out.stream_printf("    <use_socks_proxy/>\n");
  if (use_http_auth) out.stream_printf("    <use_http_auth/>\n");
  // These elements are written even when their text is empty. User names and passwords are escaped
  // because they may hold markup characters: "a&b" is written as "a&amp;b".
  out.stream_printf(
      "    <socks_server_name>%s</socks_server_name>\n"
      "    <socks_server_port>%d</socks_server_port>\n"
      "    <http_server_name>%s</http_server_name>\n"
      "    <http_server_port>%d</http_server_port>\n"
      "    <socks5_user_name>%s</socks5_user_name>\n"
      "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
      "    <http_user_name>%s</http_user_name>\n"
      "    <http_user_passwd>%s</http_user_passwd>\n"
      "    <no_proxy>%s</no_proxy>\n",
      socks_server_name, socks_server_port, http_server_name, http_server_port,
      escape_xml_text(socks5_user_name).c_str(), escape_xml_text(socks5_user_passwd).c_str(),
      escape_xml_text(http_user_name).c_str(), escape_xml_text(http_user_passwd).c_str(), no_proxy);
  // The server name decides for all three elements; a protocol or port set without it is not
  // written.
  if (autodetect_server_name[0]) {
    out.stream_printf(
        "    <autodetect_protocol>%d</autodetect_protocol>\n"
        "    <autodetect_server_name>%s</autodetect_server_name>\n"
        "    <autodetect_port>%d</autodetect_port>\n",
        autodetect_protocol, autodetect_server_name, autodetect_port);
  }
  out.stream_printf("</proxy_info>\n");
}
