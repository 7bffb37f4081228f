// quorvane-link-proxy: the loopback link emulator as a program, for benchmarks and trying the
// tool by hand over a slow link.
//   quorvane-link-proxy --listen 127.0.0.1:0 --to 127.0.0.1:PORT --delay-ms 10 [--rate BYTES_PER_S]
// Prints the port it listens on as its first line; on SIGINT or SIGTERM it prints
// "connections N" (accepted connections) and exits.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "testing/link_proxy.hpp"

namespace {

constexpr const char* kUsage =
    "usage: quorvane-link-proxy --to 127.0.0.1:PORT [--listen 127.0.0.1:0] [--delay-ms MS]\n"
    "                           [--rate BYTES_PER_S]\n";

template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// "127.0.0.1:PORT" only: the proxy listens and connects on loopback.
bool parseLoopback(std::string_view s, int& port) {
  constexpr std::string_view kHost = "127.0.0.1:";
  if (s.substr(0, kHost.size()) != kHost) return false;
  return parseNumber(s.substr(kHost.size()), port) && port >= 0 && port <= 65535;
}

int usage(const std::string& message) {
  std::fprintf(stderr, "quorvane-link-proxy: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::testing::LinkOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + std::string(a));
    std::string_view v = argv[++i];
    if (a == "--listen") {
      int port = -1;
      if (!parseLoopback(v, port) || port != 0) return usage("--listen takes 127.0.0.1:0 only");
    } else if (a == "--to") {
      if (!parseLoopback(v, options.targetPort) || options.targetPort == 0)
        return usage("--to needs 127.0.0.1:PORT");
    } else if (a == "--delay-ms") {
      double ms = -1;
      if (!parseNumber(v, ms) || !(ms >= 0 && ms <= 60000))
        return usage("--delay-ms needs a number from 0 to 60000");
      options.delay = std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000));
    } else if (a == "--rate") {
      if (!parseNumber(v, options.rateBytesPerSecond) || options.rateBytesPerSecond == 0)
        return usage("--rate needs a positive number of bytes per second");
    } else {
      return usage("unknown option " + std::string(a));
    }
  }
  if (options.targetPort == 0) return usage("--to is required");

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    quorvane::testing::LinkProxy proxy(options);
    std::printf("%d\n", proxy.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    proxy.stop();
    std::fprintf(stderr, "connections %d\n", proxy.connections());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvane-link-proxy: %s\n", e.what());
    return 1;
  }
  return 0;
}
