/*
 * Generates the completion scripts for bash, zsh, fish and PowerShell from the command table and
 * prints the one asked for. Each generator walks commands() and takes the words to offer from
 * shared helpers or straight from a command's options, so a new command or option appears in all
 * four scripts without a change here. The words after "config set" are the exception: they are
 * literals in each generator. checkCompletionArgs has to accept the arguments before runCompletion
 * runs, because the latter reads the first one untested.
 */
#include "cli/completion.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "cli/parse.hpp"

namespace quorvane::cli {

using support::Context;
using support::Result;

namespace {

// Declared ahead because the use is circular: kShells holds these functions, and they reach
// kShells again through argumentWords and shellWords.
std::string bashCompletion();
std::string zshCompletion();
std::string fishCompletion();
std::string powershellCompletion();

// The shells "completion" writes a script for.
struct Shell {
  std::string_view name;
  // Called only when the script is to be printed; the other users of the table need just the name.
  std::string (*script)();
};
constexpr std::array<Shell, 4> kShells{{
    {"bash", bashCompletion},
    {"zsh", zshCompletion},
    {"fish", fishCompletion},
    {"powershell", powershellCompletion},
}};

// The names of the shells, `separator` between them.
std::string shellWords(std::string_view separator) {
  std::string words;
  for (const auto& sh : kShells) {
    // The separator goes before every name but the first, so "|" gives "bash|zsh|fish|powershell".
    words += (words.empty() ? "" : std::string(separator)) + std::string(sh.name);
  }
  return words;
}

// The words a shell completes after a command: its options, "-h" and "--help".
std::string optionWords(const Command& c) {
  std::string words;
  for (const auto& o : c.options) {
    // Every word ends in one space, so the closing "-h --help" needs none of its own: tasks gives
    // "-n --max-count --json -h --help".
    if (o.shortName != '\0') words += std::string("-") + o.shortName + " ";
    words += "--" + std::string(o.longName) + " ";
  }
  return words + "-h --help";
}

// The words a shell completes as the first argument of a command, when it has fixed ones.
std::string argumentWords(const Command& c) {
  // Kept by hand, so a new config subcommand must be added here too.
  if (c.word == "config") return "check set";
  if (c.word == "completion") return shellWords(" ");
  if (c.word == "help") {
    std::string words;
    for (const auto& other : commands()) {
      // An empty synopsis marks a command that is not listed, which leaves out help itself.
      if (!other.synopsis.empty()) words += (words.empty() ? "" : " ") + std::string(other.word);
    }
    return words;
  }
  // Empty means nothing fixed to offer. The zsh, fish and PowerShell generators then leave the
  // entry out, while bash gets args=''.
  return {};
}

// Unlike the list offered after "help", this one includes help; short forms such as -v are left
// out.
std::string commandWords() {
  std::string words;
  for (const auto& c : commands()) words += (words.empty() ? "" : " ") + std::string(c.word);
  return words;
}

// The options that may stand before the command word.
std::string globalWords() {
  std::string words(kDirectoryOption);
  for (auto flag : kGlobalFlags) words += " " + std::string(flag);
  return words;
}

// `text` inside single quotes of a POSIX shell.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: it's becomes 'it'\''s'.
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
  // COMP_CWORD counts from 0 at the program name. In "quorvane config set " the word being
  // completed is number 3 and gets the two keys; any other word past number 2 gets no argument
  // words, but options are still offered once it starts with "-".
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
    // _describe splits each entry at the first colon into word and description, so a command word
    // must not contain one.
    s += "    " + shellQuote(std::string(c.word) + ":" + std::string(c.summary)) + "\n";
  }
  // zsh counts words from 1, so each position is one higher than in the bash script: 2 is the
  // command, 4 the key after "config set".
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
    // The "--" keeps compadd from taking the offered options as its own.
    s += "    " + std::string(c.word) + ")\n      compadd -- " + optionWords(c);
    if (auto args = argumentWords(c); !args.empty()) {
      s += "\n      (( CURRENT == 3 )) && compadd -- " + args;
    }
    s += " ;;\n";
  }
  // zsh runs the file as the function body on first use; this call makes that first completion
  // give results too.
  s += "  esac\n"
       "}\n"
       "_quorvane \"$@\"\n";
  return s;
}

std::string fishCompletion() {
  // The -f turns off file names as candidates.
  std::string s = "# fish completion for quorvane\ncomplete -c quorvane -f\n";
  for (const auto& c : commands()) {
    s += "complete -c quorvane -n __fish_use_subcommand -a " + std::string(c.word) + " -d " +
         shellQuote(c.summary) + "\n";
    const std::string when =
        " -n " + shellQuote("__fish_seen_subcommand_from " + std::string(c.word));
    // Walks the options itself instead of using optionWords, because fish wants letter and name
    // without dashes and can show the help text beside them.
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

// `text` inside single quotes of PowerShell, where a quote is written twice.
std::string powershellQuote(std::string_view text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// The words of `words` (separated by single spaces) as a PowerShell array.
std::string powershellArray(std::string_view words) {
  std::string out = "@(";
  // Cuts off one word a round: "check set" becomes @('check', 'set'). Two spaces in a row would
  // yield an empty entry, and an empty text gives @().
  while (!words.empty()) {
    const auto space = words.find(' ');
    out += (out.size() > 2 ? ", " : "") + powershellQuote(words.substr(0, space));
    words = space == std::string_view::npos ? std::string_view{} : words.substr(space + 1);
  }
  return out + ")";
}

// Only ASCII, so that every PowerShell reads it alike whatever encoding it assumes for a
// script file or for a program's output: the words are their own tool tips.
std::string powershellCompletion() {
  std::string s =
      "# PowerShell completion for quorvane; load it in $PROFILE: . path\\to\\quorvane.ps1\n"
      "Register-ArgumentCompleter -Native -CommandName quorvane, quorvane.exe -ScriptBlock {\n"
      "  param($wordToComplete, $commandAst, $cursorPosition)\n"
      "  $globals = " +
      powershellArray(globalWords()) +
      "\n"
      "  $options = [ordered]@{\n";
  // The table is [ordered] because its keys are also the candidates for the command word and
  // should appear in table order.
  for (const auto& c : commands()) {
    s += "    " + powershellQuote(c.word) + " = " + powershellArray(optionWords(c)) + "\n";
  }
  s += "  }\n"
       "  $arguments = @{\n";
  for (const auto& c : commands()) {
    // A command left out here looks up as $null in the script, which the final Where-Object drops.
    if (auto args = argumentWords(c); !args.empty()) {
      s += "    " + powershellQuote(c.word) + " = " + powershellArray(args) + "\n";
    }
  }
  // With -C among $globals, "quorvane -C dir pu" moves $at past both words to 3, the end of
  // $words, so command words are offered and push and pull remain.
  s +=
      "  }\n"
      "  # The words before the one completed, the program first; then the command word after\n"
      "  # the global options (and the directory of -C).\n"
      "  $start = $cursorPosition - $wordToComplete.Length\n"
      "  $words = @($commandAst.CommandElements |\n"
      "    Where-Object { $_.Extent.StartOffset -lt $start } | ForEach-Object { $_.Extent.Text })\n"
      "  $at = 1\n"
      "  while ($at -lt $words.Count -and $globals -ccontains $words[$at]) {\n"
      "    if ($words[$at] -ceq '-C') { $at++ }\n"
      "    $at++\n"
      "  }\n"
      "  if ($at -ge $words.Count) {\n"
      "    $candidates = if ($wordToComplete.StartsWith('-')) { $globals } else { $options.Keys }\n"
      "  } elseif ($wordToComplete.StartsWith('-')) {\n"
      "    $candidates = $options[$words[$at]]\n"
      "  } else {\n"
      "    $given = @($words | Select-Object -Skip ($at + 1) | Where-Object { -not "
      "$_.StartsWith('-') })\n"
      "    if ($words[$at] -ceq 'config' -and $given.Count -eq 1 -and $given[0] -ceq 'set') {\n"
      "      $candidates = @('server-url', 'api-key')\n"
      "    } elseif ($given.Count -eq 0) {\n"
      "      $candidates = $arguments[$words[$at]]\n"
      "    } else {\n"
      "      $candidates = @()\n"
      "    }\n"
      "  }\n"
      "  @($candidates) | Where-Object { $_ -and $_.StartsWith($wordToComplete) } | ForEach-Object "
      "{\n"
      "    $kind = if ($_.StartsWith('-')) { 'ParameterName' } else { 'ParameterValue' }\n"
      "    [System.Management.Automation.CompletionResult]::new($_, $_, $kind, $_)\n"
      "  }\n"
      "}\n";
  return s;
}

}  // namespace

std::string checkCompletionArgs(const Args& a) {
  // Must come first, since the test below reads a[0].
  if (a.empty()) return "缺少参数: <" + shellWords("|") + ">";
  if (std::none_of(kShells.begin(), kShells.end(),
                   [&](const Shell& sh) { return sh.name == a[0]; })) {
    return "不支持的 shell: " + a[0] + " (可用: " + shellWords(", ") + ")";
  }
  return {};
}

Result<void> runCompletion(Context& ctx, Invocation& inv) {
  // Names in kShells are distinct and the argument has been checked, so exactly one script is
  // built and printed.
  for (const auto& sh : kShells) {
    if (sh.name == inv.args[0]) ctx.console.out(sh.script());
  }
  return {};
}

}  // namespace quorvane::cli
