#include "cli/completion.hpp"

#include <string_view>

namespace quorvane::cli {

using support::Context;
using support::Result;

namespace {

// The words a shell completes after a command: its options, "-h" and "--help".
std::string optionWords(const Command& c) {
  std::string words;
  for (const auto& o : c.options) {
    if (o.shortName != '\0') words += std::string("-") + o.shortName + " ";
    words += "--" + std::string(o.longName) + " ";
  }
  return words + "-h --help";
}

// The words a shell completes as the first argument of a command, when it has fixed ones.
std::string argumentWords(const Command& c) {
  if (c.word == "config") return "check set";
  if (c.word == "completion") return "bash zsh fish";
  if (c.word == "help") {
    std::string words;
    for (const auto& other : commands()) {
      if (!other.synopsis.empty()) words += (words.empty() ? "" : " ") + std::string(other.word);
    }
    return words;
  }
  return {};
}

std::string commandWords() {
  std::string words;
  for (const auto& c : commands()) words += (words.empty() ? "" : " ") + std::string(c.word);
  return words;
}

// `text` inside single quotes of a POSIX shell.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

std::string bashCompletion() {
  std::string s =
      "# bash completion for quorvane\n"
      "_quorvane() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
      "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      "    COMPREPLY=($(compgen -W " +
      shellQuote(commandWords()) +
      " -- \"$cur\"))\n"
      "    return\n"
      "  fi\n"
      "  local opts= args=\n"
      "  case ${COMP_WORDS[1]} in\n";
  for (const auto& c : commands()) {
    s += "    " + std::string(c.word) + ") opts=" + shellQuote(optionWords(c)) +
         " args=" + shellQuote(argumentWords(c)) + " ;;\n";
  }
  s += "  esac\n"
       "  if [ \"${COMP_WORDS[1]}\" = config ] && [ \"$COMP_CWORD\" -eq 3 ] &&\n"
       "    [ \"${COMP_WORDS[2]}\" = set ]; then\n"
       "    args='server-url api-key'\n"
       "  elif [ \"$COMP_CWORD\" -gt 2 ]; then\n"
       "    args=\n"
       "  fi\n"
       "  case $cur in\n"
       "    -*) COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\")) ;;\n"
       "    *) COMPREPLY=($(compgen -W \"$args\" -- \"$cur\")) ;;\n"
       "  esac\n"
       "}\n"
       "complete -F _quorvane quorvane\n";
  return s;
}

std::string zshCompletion() {
  std::string s =
      "#compdef quorvane\n"
      "_quorvane() {\n"
      "  local -a commands\n"
      "  commands=(\n";
  for (const auto& c : commands()) {
    s += "    " + shellQuote(std::string(c.word) + ":" + std::string(c.summary)) + "\n";
  }
  s += "  )\n"
       "  if (( CURRENT == 2 )); then\n"
       "    _describe command commands\n"
       "    return\n"
       "  fi\n"
       "  if [[ $words[2] == config && $words[3] == set && CURRENT -eq 4 ]]; then\n"
       "    compadd -- server-url api-key\n"
       "    return\n"
       "  fi\n"
       "  case $words[2] in\n";
  for (const auto& c : commands()) {
    s += "    " + std::string(c.word) + ")\n      compadd -- " + optionWords(c);
    if (auto args = argumentWords(c); !args.empty()) {
      s += "\n      (( CURRENT == 3 )) && compadd -- " + args;
    }
    s += " ;;\n";
  }
  s += "  esac\n"
       "}\n"
       "_quorvane \"$@\"\n";
  return s;
}

std::string fishCompletion() {
  std::string s = "# fish completion for quorvane\ncomplete -c quorvane -f\n";
  for (const auto& c : commands()) {
    s += "complete -c quorvane -n __fish_use_subcommand -a " + std::string(c.word) + " -d " +
         shellQuote(c.summary) + "\n";
    const std::string when =
        " -n " + shellQuote("__fish_seen_subcommand_from " + std::string(c.word));
    for (const auto& o : c.options) {
      s += "complete -c quorvane" + when;
      if (o.shortName != '\0') s += std::string(" -s ") + o.shortName;
      s += " -l " + std::string(o.longName) + " -d " + shellQuote(o.help) + "\n";
    }
    s += "complete -c quorvane" + when + " -s h -l help\n";
    if (auto args = argumentWords(c); !args.empty()) {
      s += "complete -c quorvane" + when + " -a " + shellQuote(args) + "\n";
    }
  }
  s += "complete -c quorvane -n " +
       shellQuote("__fish_seen_subcommand_from config; and __fish_seen_subcommand_from set") +
       " -a 'server-url api-key'\n";
  return s;
}

}  // namespace

std::string checkCompletionArgs(const Args& a) {
  if (a.empty()) return "缺少参数: <bash|zsh|fish>";
  if (a[0] != "bash" && a[0] != "zsh" && a[0] != "fish") {
    return "不支持的 shell: " + a[0] + " (可用: bash, zsh, fish)";
  }
  return {};
}

Result<void> runCompletion(Context& ctx, Invocation& inv) {
  const std::string& shell = inv.args[0];
  ctx.console.out(shell == "bash"  ? bashCompletion()
                  : shell == "zsh" ? zshCompletion()
                                   : fishCompletion());
  return {};
}

}  // namespace quorvane::cli
