// The manual page ovr(1), generated from the description of the command tree.
#include <algorithm>
#include <string>
#include <string_view>

#include "cli/command_doc.h"
#include "cli/commands.h"
#include "cli/help_texts.h"
#include "version/version.h"

namespace ovl::cli {
namespace {

// The files the program keeps in its configuration directory.
struct FileDoc {
  // Both views point at the string literals of kFiles, which live as long as the program.
  std::string_view name, help;
};
// These entries are plain text in the order the page lists them. ManPage escapes them with Roff
// and RoffArg, so a roff escape typed here would be printed literally.
constexpr FileDoc kFiles[] = {
    {"config.json",
     "Settings: the memory service and authorization server addresses, the client id, the "
     "redirect URI, the scope and an optional token file path. Written on first use, when the "
     "program registers itself with the authorization server."},
    {"token.json",
     "The OAuth token (mode 0600), beside config.json unless config.json names another file. "
     "Removed by ovr logout."},
    {"config.json.lock, token.json.lock",
     "Lock files beside the files they guard (mode 0600, created on first use and kept). The "
     "first registration and each refresh of the token happen under an exclusive lock on "
     "them, reading the file again under it, so runs started at the same time share one "
     "registration and one login."},
    {"import-<hash>.jsonl",
     "The import journal of one memory service (hash: the first 16 hexadecimal digits of the "
     "SHA-256 of its resource_url): one JSON line per store, each written before the next "
     "store goes out. Running an import again stores only what is new or changed, and an "
     "interrupted or failed import continues where it stopped; --force stores everything "
     "again."},
    {"import-<hash>.jsonl.lock",
     "Held by an import that stores into that memory service (not by a dry run): a second one "
     "started meanwhile stops at once with an error."},
};

// Unlike the texts in kFiles, this is finished roff appended without escaping, so its hyphens
// carry their own backslashes. BR alternates bold and roman, which leaves the section number in
// roman.
constexpr std::string_view kSeeAlso =
    ".SH SEE ALSO\n"
    ".BR ovr\\-devserver (1),\n"
    ".BR curl (1)\n"
    "(the proxy variables),\n"
    ".BR update\\-ca\\-certificates (8)\n"
    "(the system's trusted certificates)\n";

// Text for roff: backslashes and minus signs escaped, and a line that would start with a
// control character ("." or "'") made to start with a zero-width escape.
std::string Roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (const char c : text) {
    // The escape has no width, so the reader sees only the character, while roff no longer takes
    // the line for a request. For example, ".x" becomes "\&.x".
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    // Set before the character is written, so only the one right after a line feed counts as a
    // line start.
    line_start = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// A macro argument in double quotes: a quote inside it is written as \(dq.
std::string RoffArg(std::string_view text) {
  std::string out = "\"";
  // Roff runs first, and the quotes are replaced in its result. The other way round, it would
  // escape the backslash of \(dq and the page would show the escape itself.
  for (const char c : Roff(text)) {
    if (c == '"') {
      out += "\\(dq";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Lines shown as they are (usage, examples), in a no-fill block.
std::string Verbatim(std::string_view lines) {
  std::string out = ".PP\n.RS 4\n.nf\n";
  while (!lines.empty()) {
    // With no line feed left, nl is npos and substr takes the whole rest. A final line feed leaves
    // nothing behind it, so it adds no blank line to the block.
    const size_t nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    while (line.starts_with(' ')) line.remove_prefix(1);
    // Escaped line by line after the indent is gone, so a dot that the removed blanks had hidden
    // is still protected at the start of the line.
    out += Roff(line) + "\n";
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
  }
  return out + ".fi\n.RE\n";
}

// One tagged paragraph per flag: names in bold, the value in italics, then the help. Names "-o"
// and "--out" with value "file" give "\fB\-o\fR, \fB\-\-out\fR \fIfile\fR". With global_only,
// flags not marked global are left out.
std::string Flags(const std::vector<FlagDoc>& flags, bool global_only) {
  std::string out;
  for (const FlagDoc& f : flags) {
    if (global_only && !f.global) continue;
    out += ".TP\n";
    for (size_t i = 0; i < f.names.size(); ++i) {
      out += (i > 0 ? ", " : "") + std::string("\\fB") + Roff(f.names[i]) + "\\fR";
    }
    // The value follows the last name only, and a flag without one ends after its names.
    if (!f.value.empty()) out += " \\fI" + Roff(f.value) + "\\fR";
    out += "\n" + Roff(f.help) + "\n";
  }
  return out;
}

// Appends the section of one command and then, depth first, those of its subcommands. All of them
// become .SS headings of the same level, so c.path has to name the full path below ovr.
void Command(const CommandDoc& c, std::string& out) {
  out += ".SS " + RoffArg("ovr " + c.path) + "\n";
  out += Roff(c.description) + "\n";
  out += Verbatim(c.usage);
  if (!c.flags.empty()) {
    // The .RS and .RE pair indents the flag list below its heading. It must stay balanced, or
    // everything after it on the page would shift.
    out += ".PP\nFlags:\n.RS 4\n" + Flags(c.flags, false) + ".RE\n";
  }
  if (!c.examples.empty()) out += ".PP\nExamples:\n" + Verbatim(c.examples);
  for (const CommandDoc& sub : c.subcommands) Command(sub, out);
}

}  // namespace

// Builds the whole page in memory. Text from the command tree and the variable tables passes
// through Roff, RoffArg or Verbatim, while literals written here are already roff.
std::string ManPage(const CommandDoc& root, std::string_view version, std::string_view date) {
  std::string out;
  out += ".\\\" The manual page of ovr, generated from its command tree.\n";
  out += ".TH OVR 1 " + RoffArg(date) + " " + RoffArg("ovr " + std::string(version)) +
         " \"User Commands\"\n";
  // Names, paths and flags must not be hyphenated, and ragged lines read better.
  out += ".nh\n.ad l\n";
  out += ".SH NAME\novr \\- " + Roff(root.summary) + "\n";
  out += ".SH SYNOPSIS\n.B ovr\n.I command\n.RI [ flags ]\n";
  // The full stop is added here, so the root description must come without one. Command
  // descriptions are printed as they are.
  out += ".SH DESCRIPTION\n" + Roff(root.description) + ".\n";
  // Raw roff: the font changes and the escaped dashes would be ruined by a pass through Roff.
  out +=
      ".PP\nResults are written to standard output as JSON, or as text with \\fB\\-\\-human\\fR; "
      "a failing command writes a JSON error object to standard output, the reason and the "
      "usage to standard error, and exits with status 1.\n";
  out += ".SH FLAGS\n" + Flags(root.flags, false);
  out += ".SH COMMANDS\n";
  for (const CommandDoc& c : root.subcommands) Command(c, out);
  if (!root.examples.empty()) out += ".SH EXAMPLES\n" + Verbatim(root.examples);
  out += ".SH ENVIRONMENT\n";
  for (const EnvironmentVariable& v : EnvironmentVariables()) {
    out += ".TP\n.B " + Roff(v.name) + "\n" + Roff(v.help) + "\n";
  }
  out += ".PP\nThe network (proxies and trusted certificates):\n";
  for (const EnvironmentVariable& v : NetworkVariables()) {
    out += ".TP\n.B " + Roff(v.name) + "\n" + Roff(v.help) + "\n";
  }
  out +=
      ".SH FILES\n"
      "These live in the configuration directory: $OVR_CONFIG_DIR, else $APPDATA/orvel (see "
      "ENVIRONMENT).\n";
  // The tag is quoted because an entry may name two files, separated by a comma and a space.
  for (const FileDoc& f : kFiles) out += ".TP\n.I " + RoffArg(f.name) + "\n" + Roff(f.help) + "\n";
  out +=
      ".SH EXIT STATUS\n"
      "0 on success and when help was printed; 1 on any failure.\n";
  out += kSeeAlso;
  return out;
}

Status RunManPage(Context& ctx, const CommandDoc& program) {
  // The page date is at most the first ten characters of kDate, and a shorter kDate is used whole.
  ctx.out << ManPage(program, version::kVersion,
                     version::kDate.substr(0, std::min<size_t>(10, version::kDate.size())));
  ctx.out.flush();
  if (!ctx.out) return Fail(std::string(kOutputError));
  return {};
}

}  // namespace ovl::cli
