/*
 * Reads the device's interfaces through getifaddrs and its IPv4 default routes through `ip -4
 * route`, and turns them into name lists, address lists and JSON records. The public functions
 * take a NetInterfaceReader (and a ProcessRunner) so that fakes can stand in; the overloads
 * without them use the getifaddrs reader and DefaultProcessRunner. Address texts leave Addresses()
 * as "address/prefix", are filtered by usableAddress and are split by ConvertFromIPv4CIDR. Every
 * reader call takes a fresh getifaddrs snapshot, so Interfaces() and a later Addresses() can see
 * different system states.
 */
#include "core/net_utils.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/context.hpp"
#include "core/fs_utils.hpp"
#include "core/process.hpp"

namespace agent {

namespace {

using IPv4Bytes = std::array<uint8_t, 4>;

constexpr int kRouteTimeoutSec = 5;

std::string dotted(const IPv4Bytes& b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return buf;
}

// Strict dotted decimal: four numbers 0..255 without leading zeros.
std::optional<IPv4Bytes> parseDottedIPv4(std::string_view s) {
  IPv4Bytes out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t start = pos;
    int value = 0;
    // The three-digit cap keeps value within int; "1234" reads 123 and then fails because the next
    // character is neither '.' nor the end.
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])) && pos - start < 3)
      value = value * 10 + (s[pos++] - '0');
    const size_t len = pos - start;
    // "0" passes, but "01" fails (two digits with a leading zero) and "256" fails on value.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[static_cast<size_t>(part)] = static_cast<uint8_t>(value);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

std::optional<in6_addr> parseIPv6(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  in6_addr a{};
  // The copy gives inet_pton the terminated string it needs, since a string_view need not end in
  // '\0'.
  if (inet_pton(AF_INET6, std::string(s).c_str(), &a) != 1) return std::nullopt;
  return a;
}

std::optional<IPv4Bytes> mappedIPv4(const in6_addr& a) {
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return std::nullopt;
  // In the mapped form ::ffff:a.b.c.d the IPv4 address sits in the last four of the sixteen bytes.
  return IPv4Bytes{a.s6_addr[12], a.s6_addr[13], a.s6_addr[14], a.s6_addr[15]};
}

// Neither loopback (127.0.0.0/8) nor link-local (169.254.0.0/16, 224.0.0.0/24).
bool usable(const IPv4Bytes& b) {
  if (b[0] == 127) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return false;
  return true;
}

// The IPv4 address of an "address/prefix" text when it is usable.
std::optional<IPv4Bytes> usableAddress(std::string_view cidr) {
  // With no '/', substr(0, npos) keeps the whole text, so a bare address works too; ValidateIpV4
  // also turns a mapped IPv6 address into dotted form, which the next parse accepts.
  auto ip = ValidateIpV4(cidr.substr(0, cidr.find('/')));
  if (!ip) return std::nullopt;
  auto b = parseDottedIPv4(*ip);
  if (!b || !usable(*b)) return std::nullopt;
  return b;
}

// Splits on runs of whitespace; an empty or all-blank line gives no fields.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
      ++i;
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
      ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string lowerAscii(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- the reader over getifaddrs ----

struct IfAddrsDeleter {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};
using IfAddrsPtr = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

Result<IfAddrsPtr> readIfAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error::New("getifaddrs: " + ErrnoText(errno));
  return IfAddrsPtr(list);
}

// The hardware address as "aa:bb:..". Empty when there is none, when it is all zeros (loopback)
// or when it is the IPv4 endpoint of an IP tunnel rather than a hardware address.
std::string macText(const sockaddr_ll& ll) {
  // sll_halen is clamped to the size of sll_addr so the reads below stay inside the array.
  const size_t len = std::min<size_t>(ll.sll_halen, sizeof ll.sll_addr);
  if (len == 4 && (ll.sll_hatype == ARPHRD_IPGRE || ll.sll_hatype == ARPHRD_TUNNEL)) return {};
  if (std::all_of(ll.sll_addr, ll.sll_addr + len, [](unsigned char b) { return b == 0; }))
    return {};
  std::string out;
  char buf[4];
  for (size_t i = 0; i < len; ++i) {
    // Four bytes hold ":xx" plus the terminator.
    std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : ":%02x", ll.sll_addr[i]);
    out += buf;
  }
  return out;
}

// "address/prefix"; a mask that is not a run of leading ones is written in hexadecimal.
std::string cidrText(const sockaddr_in& addr, const sockaddr* mask) {
  IPv4Bytes ip{};
  std::memcpy(ip.data(), &addr.sin_addr, 4);
  uint32_t m = 0;
  if (mask != nullptr && mask->sa_family == AF_INET)
    m = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  const int ones = std::countl_one(m);
  const bool canonical = ones == 32 || (m << ones) == 0;
  char buf[16];
  if (canonical)
    std::snprintf(buf, sizeof buf, "/%d", ones);
  else
    std::snprintf(buf, sizeof buf, "/%08x", m);
  return dotted(ip) + buf;
}

class SystemNetInterfaceReader final : public NetInterfaceReader {
public:
  Result<std::vector<NetInterface>> Interfaces() override {
    auto list = readIfAddrs();
    if (!list) return list.error();
    // Link entries (AF_PACKET, or no address at all) come first, one per interface, in the
    // kernel's order; address entries follow and carry the same names.
    std::vector<NetInterface> out;
    for (ifaddrs* p = list->get(); p != nullptr; p = p->ifa_next) {
      // Only entries with no address or with an AF_PACKET one describe the link itself.
      if (p->ifa_addr != nullptr && p->ifa_addr->sa_family != AF_PACKET) continue;
      const std::string name = p->ifa_name;
      // Only the first link entry of each name is kept.
      if (std::any_of(out.begin(), out.end(), [&](const auto& i) { return i.Name == name; }))
        continue;
      NetInterface iface;
      iface.Name = name;
      iface.Up = (p->ifa_flags & IFF_UP) != 0;
      iface.Loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
      if (p->ifa_addr != nullptr)
        iface.MAC = macText(*reinterpret_cast<const sockaddr_ll*>(p->ifa_addr));
      out.push_back(std::move(iface));
    }
    return out;
  }

  Result<std::vector<std::string>> Addresses(const NetInterface& iface) override {
    auto list = readIfAddrs();
    if (!list) return list.error();
    std::vector<std::string> out;
    for (ifaddrs* p = list->get(); p != nullptr; p = p->ifa_next) {
      if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
      // Addresses with a label ("eth0:1") belong to the interface before the colon.
      const std::string_view name = p->ifa_name;
      // For "eth0" this accepts "eth0" and "eth0:1", but not "eth01".
      if (name != iface.Name && !(name.size() > iface.Name.size() && name.starts_with(iface.Name) &&
                                  name[iface.Name.size()] == ':'))
        continue;
      // ifa_netmask may be null; cidrText then writes "/0".
      out.push_back(cidrText(*reinterpret_cast<const sockaddr_in*>(p->ifa_addr), p->ifa_netmask));
    }
    return out;
  }
};

} // namespace

void to_json(nlohmann::ordered_json& j, const NetIPv4Address& a) {
  // ordered_json keeps keys in insertion order, so the output reads cidr, ip, mask.
  j = nlohmann::ordered_json::object();
  j["cidr"] = a.CIDR;
  j["ip"] = a.IP;
  j["mask"] = a.Mask;
}

void to_json(nlohmann::ordered_json& j, const NetAddress& a) {
  j = nlohmann::ordered_json::object();
  j["name"] = a.Name;
  j["mac"] = a.MAC;
  // "addresses" is always an array, empty when there are none, and each element is written by the
  // overload above.
  auto& addrs = j["addresses"] = nlohmann::ordered_json::array();
  for (const auto& x : a.Addresses)
    addrs.push_back(x);
  j["gateway"] = a.Gateway;
  j["up"] = a.Up;
}

NetInterfaceReader& DefaultNetInterfaceReader() {
  // A function-local static is constructed once, on first use, even when threads race to it.
  static SystemNetInterfaceReader reader;
  return reader;
}

std::vector<std::string> GetInterfaceNames(bool lower) {
  return GetInterfaceNames(DefaultNetInterfaceReader(), lower);
}

std::vector<std::string> GetInterfaceNames(NetInterfaceReader& reader, bool lower) {
  std::vector<std::string> names;
  auto ifaces = reader.Interfaces();
  // A read failure yields the same empty list as a device without interfaces.
  if (!ifaces) return names;
  for (const auto& i : *ifaces)
    if (!i.Loopback) names.push_back(lower ? lowerAscii(i.Name) : i.Name);
  return names;
}

Result<std::vector<std::string>> GetInterfaceIPs(const std::string& name) {
  return GetInterfaceIPs(DefaultNetInterfaceReader(), name);
}

Result<std::vector<std::string>> GetInterfaceIPs(NetInterfaceReader& reader,
                                                 const std::string& name) {
  auto ifaces = reader.Interfaces();
  if (!ifaces) return Error::New("unable to get network interfaces " + ifaces.error().Text());
  for (const auto& iface : *ifaces) {
    // A loopback interface with the requested name is skipped, and the search goes on.
    if (iface.Loopback || iface.Name != name) continue;
    auto addrs = reader.Addresses(iface);
    if (!addrs)
      return Error::New("unable to get addresses for interface " + name + ". " +
                        addrs.error().Text());
    std::vector<std::string> ips;
    for (const auto& cidr : *addrs)
      if (auto ip = usableAddress(cidr)) ips.push_back(dotted(*ip));
    return ips;
  }
  return Error::New("interface " + name + " not found");
}

BindingAddress GetBindingIP(const std::string& name) {
  return GetBindingIP(DefaultNetInterfaceReader(), name);
}

BindingAddress GetBindingIP(NetInterfaceReader& reader, const std::string& name) {
  auto ips = GetInterfaceIPs(reader, name);
  // Both fallbacks return loopback; only the read failure carries an error.
  if (!ips) return {"127.0.0.1", ips.error()};
  if (ips->empty()) return {"127.0.0.1", Error()};
  return {ips->front(), Error()};
}

Result<GatewayTable> GetDefaultGateways() { return GetDefaultGateways(DefaultProcessRunner()); }

Result<GatewayTable> GetDefaultGateways(ProcessRunner& runner) {
  // The background context cannot be cancelled, so only the time limit stops the command.
  auto out = runner.ExecCancellableCommandWithTimeout(Context::Background(), kRouteTimeoutSec,
                                                      {"ip", "-4", "route"});
  if (out.err) return out.err;
  return ParseDefaultGateways(out.output);
}

GatewayTable ParseDefaultGateways(std::string_view routeOutput) {
  GatewayTable table;
  size_t start = 0;
  // The `<=` also handles a last line without '\n'. For "a\nb", the second pass reads "b" and sets
  // start to 4, which ends the loop; a trailing '\n' adds one empty pass.
  while (start <= routeOutput.size()) {
    size_t end = routeOutput.find('\n', start);
    if (end == std::string_view::npos) end = routeOutput.size();
    const auto fields = splitFields(routeOutput.substr(start, end - start));
    if (fields.size() >= 5 && fields[0] == "default")
      table[std::string(fields[4])] = std::string(fields[2]);
    start = end + 1;
  }
  return table;
}

Result<std::vector<NetAddress>> ScanNetwork(const std::vector<std::string>& names) {
  return ScanNetwork(DefaultNetInterfaceReader(), DefaultProcessRunner(), names);
}

Result<std::vector<NetAddress>> ScanNetwork(NetInterfaceReader& reader, ProcessRunner& runner,
                                            const std::vector<std::string>& names) {
  auto ifaces = reader.Interfaces();
  if (!ifaces) return Error::New("unable to get network interfaces " + ifaces.error().Text());
  // If reading the gateways fails, the scan goes on and every interface gets an empty Gateway.
  const GatewayTable gateways = GetDefaultGateways(runner).valueOr({});
  std::vector<NetAddress> out;
  for (const auto& iface : *ifaces) {
    // Names must match exactly, case included.
    if (iface.Loopback || std::find(names.begin(), names.end(), iface.Name) == names.end())
      continue;
    auto addrs = reader.Addresses(iface);
    if (!addrs)
      return Error::New("unable to get addresses for interface " + iface.Name + ". " +
                        addrs.error().Text());
    NetAddress na;
    na.Name = iface.Name;
    na.MAC = iface.MAC;
    na.Up = iface.Up;
    if (auto gw = gateways.find(iface.Name); gw != gateways.end()) na.Gateway = gw->second;
    for (const auto& cidr : *addrs) {
      // Addresses that are not usable are skipped, and a failed conversion drops its address
      // without error.
      if (!usableAddress(cidr)) continue;
      auto conv = ConvertFromIPv4CIDR(cidr);
      if (conv) na.Addresses.push_back(std::move(*conv));
    }
    std::sort(na.Addresses.begin(), na.Addresses.end(),
              [](const auto& a, const auto& b) { return a.CIDR < b.CIDR; });
    out.push_back(std::move(na));
  }
  return out;
}

Result<std::string> ValidateIpV4(std::string_view text) {
  if (auto b = parseDottedIPv4(text)) return dotted(*b);
  if (auto a6 = parseIPv6(text))
    if (auto b = mappedIPv4(*a6)) return dotted(*b);
  // The input and a space are placed in front of the wrapped ErrInvalidIpV4 text.
  return Error::Wrap(std::string(text) + " ", ErrInvalidIpV4());
}

Result<NetIPv4Address> ConvertFromIPv4CIDR(std::string_view cidr) {
  const std::string input(cidr);
  const auto cidrError = [&] {
    return Error::New("unable to parse " + input +
                      " as CIDR address. invalid CIDR address: " + input);
  };
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return cidrError();
  const std::string_view addrText = cidr.substr(0, slash);
  const std::string_view prefixText = cidr.substr(slash + 1);

  const auto v4 = parseDottedIPv4(addrText);
  // IPv6 parsing is tried only when the dotted parse fails.
  const auto v6 = v4 ? std::nullopt : parseIPv6(addrText);
  if (!v4 && !v6) return cidrError();
  const int bits = v4 ? 32 : 128;
  if (prefixText.empty() || prefixText.find_first_not_of("0123456789") != std::string_view::npos)
    return cidrError();
  int prefix = 0;
  for (char c : prefixText) {
    prefix = prefix * 10 + (c - '0');
    // The bound is checked after each digit, so a long digit string cannot overflow. "/33" fails
    // for IPv4, while "/024" is read as 24.
    if (prefix > bits) return cidrError();
  }

  if (v6) {
    if (!mappedIPv4(*v6)) return Error::New("unable to parse " + input + " as IP v4");
    // Only the input is returned; IP and Mask stay empty.
    return NetIPv4Address{input, "", ""}; // a 16-byte mask has no dotted form
  }
  // Prefix 0 is handled apart because a shift by 32 is undefined. For /24, ~0 << 8 = 0xffffff00,
  // which becomes 255.255.255.0.
  const uint32_t m = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  const IPv4Bytes mask{static_cast<uint8_t>(m >> 24), static_cast<uint8_t>(m >> 16),
                       static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)};
  return NetIPv4Address{input, dotted(*v4), dotted(mask)};
}

} // namespace agent
