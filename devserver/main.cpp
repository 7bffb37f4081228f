// quorvane-devserver: a local stand-in for the platform server and the update server.

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "access.hpp"
#include "server.hpp"
#include "store.hpp"
#include "support/fs.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::devserver;

constexpr const char* kUsage =
    "usage: quorvane-devserver [options]                  serve the platform API\n"
    "       quorvane-devserver [--data DIR] --print-key   show the API key\n"
    "       quorvane-devserver [--data DIR] workspace add NAME\n"
    "       quorvane-devserver [--data DIR] workspace list\n"
    "\n"
    "options:\n"
    "  --listen HOST:PORT        address to listen on (default 127.0.0.1:8700; port 0 picks\n"
    "                            a free port); the first line printed is\n"
    "                            \"listening on http://HOST:PORT\"\n"
    "  --data DIR                data directory (default ./quorvane-devserver-data)\n"
    "  --latest-version V        version announced by /quorvane-cli/latest.json (default 0.1.3)\n"
    "  --max-upload-bytes N      largest file accepted by /storage/upload (default 67108864)\n"
    "  --task-seconds N          how long a submitted task runs (default 6)\n"
    "  --header-timeout N        seconds a client has to send a request's header before its\n"
    "                            connection is closed (default 10)\n"
    "  --print-key               print the API key of the server in the data directory and\n"
    "                            exit; fails when that directory holds no server\n"
    "  --help                    show this text\n";

constexpr const char* kDbFile = "devserver.db";

struct Args {
  ServerOptions server;
  std::string dataDir = "./quorvane-devserver-data";
  bool printKey = false;
  bool help = false;
  std::vector<std::string> command;  // e.g. {"workspace", "add", "NAME"}
};

int usageError(const std::string& message) {
  std::fprintf(stderr, "quorvane-devserver: %s\n%s", message.c_str(), kUsage);
  return 2;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "quorvane-devserver: %s\n", message.c_str());
  return 1;
}

template <class T>
bool parseNumber(const std::string& s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "HOST:PORT", with "[v6addr]:PORT" for IPv6 addresses.
bool parseListen(const std::string& s, ServerOptions& opts) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  if (!parseNumber(s.substr(colon + 1), port) || port < 0 || port > 65535) return false;
  opts.host = host;
  opts.port = port;
  return true;
}

// Returns an error text, or empty on success.
std::string parseArgs(const std::vector<std::string>& argv, Args& args) {
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string a = argv[i];
    std::string value;
    bool hasValue = false;
    if (a.starts_with("--")) {
      if (auto eq = a.find('='); eq != std::string::npos) {
        value = a.substr(eq + 1);
        a = a.substr(0, eq);
        hasValue = true;
      }
    }
    auto needValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argv.size()) return false;
      value = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      args.help = true;
    } else if (a == "--print-key") {
      args.printKey = true;
    } else if (a == "--listen") {
      if (!needValue() || !parseListen(value, args.server)) return "--listen needs HOST:PORT";
    } else if (a == "--data") {
      if (!needValue() || value.empty()) return "--data needs a directory";
      args.dataDir = value;
    } else if (a == "--latest-version") {
      if (!needValue() || value.empty()) return "--latest-version needs a version";
      args.server.latestVersion = value;
    } else if (a == "--max-upload-bytes") {
      std::size_t n = 0;
      if (!needValue() || !parseNumber(value, n) || n == 0) {
        return "--max-upload-bytes needs a positive number of bytes";
      }
      args.server.maxUploadBytes = n;
    } else if (a == "--task-seconds") {
      double secs = -1;
      if (!needValue() || !parseNumber(value, secs) || !(secs >= 0 && secs <= 86400)) {
        return "--task-seconds needs a number of seconds from 0 to 86400";
      }
      args.server.taskMs = static_cast<std::int64_t>(secs * 1000);
    } else if (a == "--header-timeout") {
      double secs = -1;
      if (!needValue() || !parseNumber(value, secs) || !(secs > 0 && secs <= 3600)) {
        return "--header-timeout needs a number of seconds above 0, at most 3600";
      }
      args.server.headerTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(secs * 1000));
    } else if (a.starts_with('-') && args.command.empty()) {
      return "unknown option " + a;
    } else {
      args.command.push_back(argv[i]);
    }
  }
  return {};
}

std::string hostForUrl(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Prints the key of the server whose data directory is `dataDir` on standard output, and which
// directory it read on standard error. Never makes a directory or a key: a mistyped --data or
// another working directory must not silently yield the key of a brand-new, empty server.
int printKey(const std::string& dataDir) {
  std::string shown = support::cleanPath(dataDir);
  if (!support::isAbsPath(shown)) {
    if (auto cwd = support::currentDir(); cwd) shown = support::joinPath(*cwd, shown);
  }
  std::fprintf(stderr, "quorvane-devserver: data directory %s\n", shown.c_str());
  auto kind = support::statKind(dataDir, support::FollowLinks::Yes);
  if (!kind) return failure(kind.error().message());
  if (*kind == support::FileKind::Missing) {
    return failure("no data directory at " + shown +
                   " (start the server once to make one, or pass --data DIR)");
  }
  if (*kind != support::FileKind::Directory) return failure(shown + " is not a directory");
  auto key = loadApiKey(dataDir);
  if (!key) {
    return failure(key.error().message() + " (start the server once to make one)");
  }
  std::printf("%s\n", key->value.c_str());
  return 0;
}

int runWorkspaceCommand(Store& store, const std::vector<std::string>& cmd) {
  if (cmd.size() == 3 && cmd[1] == "add") {
    if (cmd[2].empty()) return usageError("the workspace name must not be empty");
    auto ws = store.addWorkspace(cmd[2]);
    if (!ws) return failure(ws.error().message());
    std::printf("%s\n", ws->id.c_str());
    return 0;
  }
  if (cmd.size() == 2 && cmd[1] == "list") {
    auto rows = store.listWorkspaces();
    if (!rows) return failure(rows.error().message());
    for (const auto& w : *rows) std::printf("%s\t%s\n", w.id.c_str(), w.name.c_str());
    return 0;
  }
  return usageError("usage: workspace add NAME | workspace list");
}

int serve(Store& store, const ApiKey& key, const Args& args) {
  // SIGINT and SIGTERM are taken by one thread that stops the server, so requests in flight end
  // and the database closes cleanly. Blocked before any other thread starts, so all inherit it.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // SIGUSR1 only wakes the stopping thread once the server has ended by itself.
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  DevServer server(store, key.value, args.server);
  auto port = server.bind();
  if (!port) return failure(port.error().message());

  std::printf("listening on http://%s:%d\n", hostForUrl(args.server.host).c_str(), *port);
  if (key.created) {
    std::printf("created API key (shown again by --print-key): %s\n", key.value.c_str());
  }
  if (auto rows = store.listWorkspaces(); rows) {
    for (const auto& w : *rows) std::printf("workspace %s %s\n", w.id.c_str(), w.name.c_str());
  }
  std::fflush(stdout);

  std::atomic<bool> served{false};
  std::thread stopper([&server, &served, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // A stop that arrives before the listener loop runs is lost (the signal may come right after
    // the address was printed), so it is repeated until serve() has returned.
    while (!served.load()) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  server.serve();
  served.store(true);
  // serve() also returns when the listener fails; wake the stopper so it can be joined.
  pthread_kill(stopper.native_handle(), SIGUSR1);
  stopper.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (std::string err = parseArgs(std::vector<std::string>(argv + 1, argv + argc), args);
      !err.empty()) {
    return usageError(err);
  }
  if (args.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!args.command.empty() && args.command[0] != "workspace") {
    return usageError("unknown command " + args.command[0]);
  }

  if (args.printKey && args.command.empty()) return printKey(args.dataDir);

  // The data directory holds the API key and the database: private to its owner.
  ::umask(077);
  if (auto r = support::mkdirAll(args.dataDir, 0700); !r) return failure(r.error().message());
  auto store = Store::open(support::joinPath(args.dataDir, kDbFile));
  if (!store) return failure(store.error().message());

  if (!args.command.empty()) return runWorkspaceCommand(**store, args.command);

  auto key = loadOrCreateApiKey(args.dataDir);
  if (!key) return failure(key.error().message());
  return serve(**store, *key, args);
}
