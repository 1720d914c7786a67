// Feeds an arbitrary process listing to the reading of the test endpoint's iperf3 servers, with
// every combination of the exclusions, and checks that the exclusions only take away.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json_writer.hpp"
#include "fuzz_support.hpp"
#include "l4server/ep_instance.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using agent::l4server::ParseProcessList;
  static const std::string pidDir = "/tmp/barsfx/l4pid"; // the directory of the seed listings
  const auto text = agent::fuzz::AsText(data, size);
  const auto all = ParseProcessList(text, pidDir, false, false);
  const auto standard = ParseProcessList(text, pidDir, true, false);
  const auto dynamic = ParseProcessList(text, pidDir, false, true);
  for (const auto& [id, inst] : all) {
    if (inst.Proc <= 0 || inst.Id != id) std::abort();
    if (inst.Dynamic != (inst.Interface == agent::l4server::kDynamicInterface)) std::abort();
    (void)agent::EncodeJson(agent::ToJson(inst)).size();
  }
  for (const auto& [id, inst] : standard)
    if (inst.Dynamic || !all.count(id)) std::abort();
  for (const auto& [id, inst] : dynamic)
    if (!inst.Dynamic || !all.count(id)) std::abort();
  return 0;
}
