#pragma once
// The device's network interfaces, addresses and default gateways, and IPv4 text checks.
// All functions are safe on any thread.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/result.hpp"

namespace agent {

class ProcessRunner;

// One IPv4 address of an interface: {"cidr", "ip", "mask"}.
struct NetIPv4Address {
  std::string CIDR; // address with prefix length, such as 192.168.1.10/24
  std::string IP;   // dotted decimal
  std::string Mask; // dotted decimal, such as 255.255.255.0
};

// One network interface as reported to clients: {"name", "mac", "addresses", "gateway", "up"}.
struct NetAddress {
  std::string Name;
  std::string MAC; // lower-case hex pairs joined by ":"; empty when the interface has none
  std::vector<NetIPv4Address> Addresses; // usable IPv4 addresses, sorted by CIDR text
  std::string Gateway;                   // IPv4 default gateway; empty when none
  bool Up = false;                       // administratively up
};

void to_json(nlohmann::ordered_json& j, const NetIPv4Address& a);
void to_json(nlohmann::ordered_json& j, const NetAddress& a);

// One interface as the operating system reports it.
struct NetInterface {
  std::string Name;
  std::string MAC; // formatted as in NetAddress
  bool Up = false;
  bool Loopback = false;
};

// Reads the operating system's interfaces; tests hand the functions below a fake.
class NetInterfaceReader {
public:
  virtual ~NetInterfaceReader() = default;
  // All interfaces in the operating system's order.
  virtual Result<std::vector<NetInterface>> Interfaces() = 0;
  // The interface's IPv4 addresses as "address/prefix" texts, in the operating system's order.
  virtual Result<std::vector<std::string>> Addresses(const NetInterface& iface) = 0;
};

// The reader over the running system (getifaddrs).
NetInterfaceReader& DefaultNetInterfaceReader();

// Interface name to IPv4 default gateway address.
using GatewayTable = std::map<std::string, std::string>;

// The names of all non-loopback interfaces in the operating system's order, lower-cased when
// lower is set; empty when the interfaces cannot be read.
std::vector<std::string> GetInterfaceNames(bool lower);
std::vector<std::string> GetInterfaceNames(NetInterfaceReader& reader, bool lower);

// The usable IPv4 addresses (neither loopback nor link-local) of the first non-loopback interface
// named exactly name. Errors: "unable to get network interfaces <cause>", "unable to get
// addresses for interface <name>. <cause>", "interface <name> not found".
Result<std::vector<std::string>> GetInterfaceIPs(const std::string& name);
Result<std::vector<std::string>> GetInterfaceIPs(NetInterfaceReader& reader,
                                                 const std::string& name);

// An address to bind to and the error that made it fall back to loopback.
struct BindingAddress {
  std::string ip;
  Error err;
};

// The first usable address of the interface; "127.0.0.1" with the error when the interface
// cannot be read, "127.0.0.1" without error when it has no usable address.
BindingAddress GetBindingIP(const std::string& name);
BindingAddress GetBindingIP(NetInterfaceReader& reader, const std::string& name);

// Reads the default routes with `ip -4 route` (5 s limit).
Result<GatewayTable> GetDefaultGateways();
Result<GatewayTable> GetDefaultGateways(ProcessRunner& runner);

// The gateway table from the text of `ip -4 route`: for each line of at least five
// whitespace-separated fields whose first field is "default", field 5 (the interface after
// "dev") maps to field 3 (the address after "via"); a later line replaces an earlier one.
GatewayTable ParseDefaultGateways(std::string_view routeOutput);

// The named non-loopback interfaces that exist, in the operating system's order, with their MAC,
// usable addresses, default gateway and up flag. Errors: "unable to get network interfaces
// <cause>", "unable to get addresses for interface <name>. <cause>".
Result<std::vector<NetAddress>> ScanNetwork(const std::vector<std::string>& names);
Result<std::vector<NetAddress>> ScanNetwork(NetInterfaceReader& reader, ProcessRunner& runner,
                                            const std::vector<std::string>& names);

// The IPv4 address in canonical dotted decimal. Accepts dotted decimal without leading zeros
// and IPv4-mapped IPv6 forms (::ffff:10.0.0.1 gives 10.0.0.1). Error: "<text> is not a valid IP
// v4 address", wrapping ErrInvalidIpV4().
Result<std::string> ValidateIpV4(std::string_view text);

// Splits "address/prefix" into the input, the address and the dotted mask. Address and mask are
// empty (without error) when the mask is not a 4-byte mask (IPv4-mapped IPv6 input). Errors:
// "unable to parse <text> as CIDR address. invalid CIDR address: <text>", "unable to parse
// <text> as IP v4".
Result<NetIPv4Address> ConvertFromIPv4CIDR(std::string_view cidr);

} // namespace agent
