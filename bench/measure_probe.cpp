// Drives the measurement code for bench/measure.sh:
//   measure_probe l4 <port> <seconds>   one TCP test on 127.0.0.1 through the throughput runner;
//                                       prints the L4 result as JSON
//   measure_probe parse <file> <runs>   parses a ping output runs times; prints the median ms
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "measure/l3_runner.hpp"
#include "measure/l4_runner.hpp"

using namespace agent;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "l4") {
    AppState state;
    state.Settings.Analysis.L4 = {500, 2000, 0};
    auto runner = *measure::CreateL4Runner(state);
    measure::L4ExecConfig cfg;
    cfg.Endpoint.Id = "bench";
    cfg.Endpoint.Address = "127.0.0.1";
    cfg.Endpoint.Port = std::stoi(args[1]);
    cfg.Parameters.TCP = true;
    cfg.Parameters.TCPDuration = std::stoi(args[2]);
    measure::L4ResultGroup g = runner->Run(Context(), cfg);
    std::puts(EncodeJson(ToJson(g.TCP)).c_str());
    return g.TCP.Success ? 0 : 1;
  }
  if (args.size() == 3 && args[0] == "parse") {
    std::ifstream in(args[1]);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::vector<double> ms;
    for (int i = 0; i < std::stoi(args[2]); i++) {
      const auto start = std::chrono::steady_clock::now();
      auto r = measure::ParsePingOutput(text);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      if (!r) {
        std::fprintf(stderr, "parse failed: %s\n", r.error().Text().c_str());
        return 1;
      }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.2f\n", ms[ms.size() / 2]);
    return 0;
  }
  std::fputs("usage: measure_probe l4 <port> <seconds> | parse <file> <runs>\n", stderr);
  return 2;
}
