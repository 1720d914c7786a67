// The agent's entry point: flags, settings, logging, mode, application state, then the services
// of the mode, each on a thread of its own, until shutdown.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include "app/services.hpp"
#include "core/app_state.hpp"
#include "core/build_info.hpp"
#include "core/duration.hpp"
#include "core/logger.hpp"
#include "core/net_utils.hpp"
#include "core/process.hpp"
#include "core/settings.hpp"
#include "store/database_registry.hpp"

using namespace agent;

namespace {

// Releases what start-up built, in order, and yields the exit status. Runs when every service
// has returned, so no one uses a database any more.
int finish(AppState& state, int status) {
  Cleanup();
  state.Destroy();
  StopChildReaping();
  return status;
}

int runAgent(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  (void)BuildTime(); // fixes the build time at the moment of start

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "agent";
  FlagParse parsed = ParseAppFlags(args);
  switch (parsed.outcome) {
  case FlagParse::Outcome::Help:
    std::cerr << FlagUsage(program);
    return 0;
  case FlagParse::Outcome::Invalid:
    std::cerr << parsed.message << "\n" << FlagUsage(program);
    return 2;
  case FlagParse::Outcome::Missing:
    std::cout << parsed.message << "\n" << FlagUsage(program) << std::flush;
    return 1;
  case FlagParse::Outcome::Ok:
    break;
  }
  const AppFlags& flags = parsed.flags;
  if (flags.Version) {
    std::cout << "version " << BuildVersion() << "\n" << std::flush;
    return 0;
  }

  auto settings = LoadSettings(flags, GetInterfaceNames(true));
  if (!settings.ok()) {
    std::cout << settings.error().Text() << "\n" << std::flush;
    return 1;
  }

  Logger log = SetUpLogger(flags.LogLevel, flags.LogDir, flags.Console);
  if (Error err = InitApplicationMode(flags.ServiceDir)) {
    log.Error("mode error " + err.Text());
    return 1;
  }
  const APP_MODE mode = ApplicationMode();
  log.Info("running in mode " + mode);

  GuardChildGroups();
  InitChildReaping();
  AppState state = CreateAppState(mode, flags, *settings, LoadedAppDirectories());

  std::vector<std::shared_ptr<AppService>> services;
  for (const auto& factory : ServiceFactories(mode)) {
    auto svc = factory.create(state);
    if (!svc.ok()) {
      log.Error(factory.failMessage + " " + svc.error().Text());
      return finish(state, 1);
    }
    services.push_back(*svc);
  }
  state.Channels->CloseApiRegistration();

  WaitGroup wg;
  wg.Add(static_cast<int>(services.size()));
  std::vector<std::thread> threads;
  const Context appCtx = state.Shutdown->AppContext();
  for (auto& svc : services) {
    threads.emplace_back([&, svc] {
      if (Error err = svc->Run(wg, appCtx)) {
        log.Error("app run failed " + err.Text());
        state.Shutdown->RequestShutdown("MAIN", "app run failed");
      }
    });
  }
  wg.Wait();
  for (auto& t : threads)
    t.join();
  log.Info("ran for " + FormatDuration(std::chrono::steady_clock::now() - started));
  return finish(state, 0);
}

} // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  return runAgent(argc, argv);
}
