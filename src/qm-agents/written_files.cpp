/*
 * Finds, from a command's words alone, which files one program invocation will write.
 * files_written picks the program by name and reads that program's own output options, operands or
 * scripts through option_values and operands; copy_like covers cp-style destinations, and
 * read_sed_call with read_sed_script take sed lines apart. Each call to files_written also adds
 * what files_downloaded finds for download clients. Names come back as spelled: a folder gets a
 * trailing slash or is joined with a file's name. git_key_names_program is a separate test on git
 * configuration keys.
 */
#include "qm-agents/written_files.hpp"

#include "qm-agents/unicode_text.hpp"
#include "qm-base/ascii.hpp"

namespace qm::agents {
namespace {

// A lone "-" stays an operand (standard input or output); "--" passes this test, so operands
// checks for it first.
bool is_option(std::string_view w) noexcept { return !w.empty() && w.front() == '-' && w != "-"; }

// The value of an option spelled -X VALUE, -XVALUE (or at the end of a cluster of flags), or as a
// long option (any prefix getopt accepts) --long=VALUE / --long VALUE. Every value is collected.
void option_values(WordSpan args, char short_name, std::string_view long_name, std::string_view flag_letters,
                   Words& out) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string_view w = args[k];
    // Words after "--" are operands, so no option value is read from them.
    if (w == "--") return;
    if (!long_name.empty() && is_long_option(w, long_name)) {
      auto eq = w.find('=');
      if (eq != std::string_view::npos) {
        out.emplace_back(w.substr(eq + 1));
      } else if (k + 1 < args.size()) {
        out.push_back(args[++k]);
      }
      continue;
    }
    // With short_name 0 only the long spelling is looked for.
    if (short_name == 0 || !is_short_cluster(w)) continue;
    // Letters in flag_letters take no value, so the scan goes past them: sort "-ro" "out" passes
    // r, finds o at the cluster's end and takes the next word "out", while "-rofile" gives "file".
    for (std::size_t c = 1; c < w.size(); ++c) {
      if (w[c] == short_name) {
        if (c + 1 < w.size()) {
          out.emplace_back(w.substr(c + 1));
        } else if (k + 1 < args.size()) {
          out.push_back(args[++k]);
        }
        break;
      }
      if (flag_letters.find(w[c]) == std::string_view::npos) break;  // a letter that takes a value
    }
  }
}

// Option values are not told apart from operands: in sort -o out in, both out and in come back;
// copy_like removes the -t values itself.
Words operands(WordSpan args) {
  Words out;
  bool options = true;
  for (const auto& a : args) {
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (options && is_option(a)) continue;
    out.push_back(a);
  }
  return out;
}

// Adds a slash unless dir already ends in one: ("dst", "a.txt") gives "dst/a.txt" and ("dst/",
// "a") gives "dst/a".
std::string joined(std::string_view dir, std::string_view file) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += base_name(file);
  return out;
}

// The name a download is saved under by default: the last piece of the address's path.
std::string remote_name(std::string_view url) {
  // A query or fragment is not part of the saved name, so the address is cut at the first ? or #.
  auto query = url.find_first_of("?#");
  if (query != std::string_view::npos) url = url.substr(0, query);
  return std::string(base_name(url));
}

void copy_like(WordSpan args, Words& out) {
  Words dirs;
  option_values(args, 't', "--target-directory", "abdfHilLnPpRrsuvxTZ", dirs);
  Words files = operands(args);
  // The values of -t and of options that take one are no operands.
  for (const auto& d : dirs) {
    // Each value removes only the first operand equal to it, since it appeared once among the
    // words.
    for (auto it = files.begin(); it != files.end(); ++it) {
      if (*it == d) {
        files.erase(it);
        break;
      }
    }
  }
  // With -t each folder is written, and each file lands inside it: cp -t d a b gives d, d/a, d/b.
  if (!dirs.empty()) {
    for (const auto& d : dirs) {
      out.push_back(d);
      for (const auto& f : files) out.push_back(joined(d, f));
    }
    return;
  }
  // Without -t the last operand is the destination, which may be a file or a folder, so both it
  // and each source joined under it are listed: cp a b dst gives dst, dst/a, dst/b.
  if (files.empty()) return;
  const std::string& last = files.back();
  out.push_back(last);
  for (std::size_t k = 0; k + 1 < files.size(); ++k) out.push_back(joined(last, files[k]));
}

}  // namespace

Words files_downloaded(WordSpan stripped) {
  Words out;
  const std::string_view name = program_name(stripped);
  // Any other program downloads nothing here.
  if (!is_one_of(name, {"curl", "wget", "aria2c", "axel"})) return out;
  const WordSpan args = args_of(stripped);
  const Words ops = operands(args);
  if (name == "curl") {
    option_values(args, 'o', "--output", "sSLfkIilvqgGjJNnRZ#0123456", out);
    bool remote = false;
    // -O may sit in any short cluster, as in -sLO; the long forms must be spelled in full.
    for (const auto& a : args) {
      remote = remote || a == "--remote-name" || a == "--remote-name-all" ||
               (is_short_cluster(a) && a.find('O') != std::string::npos);
    }
    if (remote) {
      // Operands are taken as the addresses, each saved under its remote name.
      for (const auto& u : ops) out.push_back(remote_name(u));
    }
  } else if (name == "wget") {
    Words named;
    option_values(args, 'O', "--output-document", "qcNnvbkKmrpSx", named);
    Words dirs;
    option_values(args, 'P', "--directory-prefix", "qcNnvbkKmrpSx", dirs);
    for (auto& n : named) out.push_back(std::move(n));
    if (out.empty()) {
      for (const auto& u : ops) {
        if (dirs.empty()) out.push_back(remote_name(u));
        for (const auto& d : dirs) out.push_back(joined(d, remote_name(u)));
      }
    }
  } else if (is_one_of(name, {"aria2c", "axel"})) {
    // flag_letters is empty, so only a cluster starting with o is read (-o NAME or -oNAME); remote
    // names of every operand are added even then.
    option_values(args, 'o', "--out", "", out);
    for (const auto& u : ops) out.push_back(remote_name(u));
  }
  return out;
}

Words files_written(WordSpan stripped) {
  Words out;
  const std::string_view name = program_name(stripped);
  const WordSpan args = args_of(stripped);
  if (name == "sort") {
    option_values(args, 'o', "--output", "bcCdfghiMmnRrsuVz", out);
  } else if (name == "uniq") {
    Words ops = operands(args);
    // uniq's second operand is its output file: uniq in out.
    if (ops.size() >= 2) out.push_back(ops[1]);
  } else if (is_one_of(name, {"tee", "sponge", "ed", "red", "ex", "vim", "vi", "nvim", "view", "gvim", "nano",
                              "emacs"})) {
    // Each operand of tee or an editor counts as written.
    for (auto& f : operands(args)) out.push_back(std::move(f));
  } else if (is_one_of(name, {"cp", "mv", "install", "ln", "rsync"})) {
    copy_like(args, out);
  } else if (name == "dd") {
    for (const auto& a : args) {
      // Each of=FILE word names an output.
      if (a.starts_with("of=")) out.push_back(a.substr(3));
    }
  } else if (name == "sed" || name == "gsed") {
    // Files named by w commands or s///w flags in each script shown; a script read with -f is not
    // seen here.
    SedCall call = read_sed_call(args);
    for (const auto& s : call.scripts) {
      for (auto& f : read_sed_script(s).writes) out.push_back(std::move(f));
    }
    bool in_place = false;
    // Any word starting with -i turns on in-place editing; the operands are then the edited files.
    for (const auto& a : args) in_place = in_place || a.starts_with("-i") || is_long_option(a, "--in-place");
    if (in_place) {
      for (const auto& f : call.operands) out.push_back(f);
    }
  } else if (name == "perl") {
    bool in_place = false;
    for (const auto& a : args) in_place = in_place || (is_short_cluster(a) && a.find('i') != std::string::npos);
    if (in_place) {
      // The files are the operands after the code.
      Words ops = operands(args);
      bool code_was_operand = true;
      // When no cluster ends in e, the code was the first operand and is skipped: perl -pi
      // 's/a/b/' f writes f.
      for (const auto& a : args) code_was_operand = code_was_operand && !(is_short_cluster(a) && a.back() == 'e');
      for (std::size_t k = code_was_operand ? 1 : 0; k < ops.size(); ++k) out.push_back(ops[k]);
    }
  } else if (name == "tar" || name == "bsdtar") {
    // An archive unpacked into a folder writes below it.
    bool extracts = !args.empty() && !args.front().starts_with("--") && args.front().find('x') != std::string::npos;
    // Besides the old form where the first word holds x (xzf, -xf), --extract or --get turn
    // extraction on.
    for (const auto& a : args) extracts = extracts || is_long_option(a, "--extract") || is_long_option(a, "--get");
    if (extracts) {
      Words dirs;
      option_values(args, 'C', "--directory", "", dirs);
      // The trailing slash marks everything below the folder as written.
      for (const auto& d : dirs) out.push_back(d + "/");
    }
  } else if (name == "unzip") {
    for (std::size_t k = 0; k + 1 < args.size(); ++k) {
      // unzip -d FOLDER writes below that folder.
      if (args[k] == "-d") out.push_back(args[k + 1] + "/");
    }
  } else if (name == "xxd" || name == "script") {
    Words ops = operands(args);
    if (name == "script" && !ops.empty()) out.push_back(ops.back());  // after -c's command
    // xxd writes its second operand: xxd in out.
    if (name == "xxd" && ops.size() >= 2) out.push_back(ops[1]);
  } else if (name == "patch") {
    option_values(args, 'o', "--output", "", out);
  } else if (name == "openssl") {
    option_values(args, 0, "-out", "", out);
    for (std::size_t k = 0; k + 1 < args.size(); ++k) {
      if (args[k] == "-out") out.push_back(args[k + 1]);
    }
  }
  // files_downloaded adds nothing for programs other than the download clients.
  for (auto& f : files_downloaded(stripped)) out.push_back(std::move(f));
  return out;
}

SedCall read_sed_call(WordSpan args) {
  SedCall call;
  bool explicit_script = false;
  Words rest;
  // One pass: -e, -f, --expression and --file give scripts, other options are skipped, and the
  // remaining words collect in rest.
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string_view w = args[k];
    if (is_long_option(w, "--expression") || is_long_option(w, "--file")) {
      const bool file = is_long_option(w, "--file");
      auto eq = w.find('=');
      std::string value = eq != std::string_view::npos ? std::string(w.substr(eq + 1))
                          : k + 1 < args.size()         ? args[++k]
                                                        : std::string();
      // --file's value is the script's path, not its text, so only from_file is set.
      if (file) {
        call.from_file = true;
      } else {
        call.scripts.push_back(std::move(value));
      }
      explicit_script = true;
      continue;
    }
    if (is_short_cluster(w)) {
      bool took = false;
      for (std::size_t c = 1; c < w.size() && !took; ++c) {
        // e or f ends the cluster with the rest of the word or the next word as its value: -ne p
        // gives script p.
        if (w[c] == 'e' || w[c] == 'f') {
          std::string value = c + 1 < w.size() ? std::string(w.substr(c + 1)) : k + 1 < args.size() ? args[++k] : "";
          if (w[c] == 'f') {
            call.from_file = true;
          } else {
            call.scripts.push_back(std::move(value));
          }
          explicit_script = true;
          took = true;
        } else if (w[c] == 'l' || w[c] == 'i') {
          break;  // the rest is their value (a line length, a backup suffix)
        }
      }
      continue;
    }
    if (is_option(w)) continue;
    rest.push_back(std::string(w));
  }
  // With no -e or -f the first non-option word is the script: sed 's/a/b/w out' f gives scripts
  // ["s/a/b/w out"] and operands ["f"].
  if (!explicit_script && !rest.empty()) {
    call.scripts.push_back(rest.front());
    rest.erase(rest.begin());
  }
  call.operands = std::move(rest);
  return call;
}

SedScript read_sed_script(std::string_view script) {
  SedScript out;
  std::size_t i = 0;
  const std::size_t n = script.size();
  // Takes the rest of the current line, trimmed of leading blanks, and moves i to its newline or
  // the end; a ';' stays in the text, so 'w out; p' writes "out; p".
  auto rest_of_line = [&](std::size_t from) {
    std::size_t end = script.find('\n', from);
    if (end == std::string_view::npos) end = n;
    std::string_view text = script.substr(from, end - from);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    i = end;
    return std::string(text);
  };
  while (i < n) {
    char c = script[i];
    // Addresses, negation, grouping and separators come before a command.
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '!' || c == '{' || c == '}' || c == ',' ||
        (c >= '0' && c <= '9') || c == '$' || c == '~' || c == '+') {
      ++i;
      continue;
    }
    if (c == '/' || c == '\\') {
      char d = c == '\\' && i + 1 < n ? script[++i] : '/';
      std::size_t j = i + 1;
      while (j < n && script[j] != d) j += script[j] == '\\' ? 2 : 1;
      // j can pass n when the script ends in a backslash, hence the min.
      i = std::min(j + 1, n);
      if (i < n && (script[i] == 'I' || script[i] == 'M')) ++i;
      continue;
    }
    // i now points just after the command letter.
    ++i;
    switch (c) {
      case 'e': {
        std::string cmd = rest_of_line(i);
        // An e with nothing after it runs text the line does not show.
        if (cmd.empty()) {
          out.runs_unknown = true;
        } else {
          out.runs.push_back(std::move(cmd));
        }
        break;
      }
      case 'w':
      case 'W':
        out.writes.push_back(rest_of_line(i));
        break;
      case 'r':
      case 'R':
      case 'a':
      case 'i':
      case 'c':
      case 'b':
      case 't':
      case 'T':
      case ':':
      case 'q':
      case 'Q':
      case 'l':
      case 'L':
        // Text or a label to the end of the command.
        while (i < n && script[i] != '\n' && script[i] != ';') ++i;
        break;
      case 's':
      case 'y': {
        // An s or y at the very end has no delimiter to read.
        if (i >= n) break;
        char d = script[i];
        std::size_t j = i + 1;
        // Skips the pattern and the replacement (or y's two lists), each ended by the delimiter:
        // in s|a|b|g, j ends just past the third |.
        for (int part = 0; part < 2; ++part) {
          while (j < n && script[j] != d) j += script[j] == '\\' ? 2 : 1;
          ++j;
        }
        i = std::min(j, n);
        if (c == 'y') break;
        // Flags up to the command's end: e runs the result as a command, and w takes the rest of
        // the line as a file, so s/a/b/gw out writes out.
        while (i < n && script[i] != ';' && script[i] != '\n' && script[i] != '}') {
          char flag = script[i];
          if (flag == 'e') out.runs_unknown = true;
          if (flag == 'w') {
            out.writes.push_back(rest_of_line(i + 1));
            break;
          }
          ++i;
        }
        break;
      }
      // Other command letters, such as p, d or n, name no file or command.
      default:
        break;
    }
  }
  return out;
}

bool git_key_names_program(std::string_view key) {
  // The key is lower-cased, then its first part (the section) and its last part are tested:
  // core.sshCommand is true through sshcommand, alias.co through alias.
  std::string k = qm::base::ascii_lower(key);
  std::string_view v = k;
  auto dot = v.find('.');
  std::string_view section = v.substr(0, dot);
  // With no dot, rfind gives npos and npos + 1 wraps to 0, so last is the whole key, as section
  // is.
  std::string_view last = v.substr(v.rfind('.') + 1);
  if (is_one_of(section, {"alias", "pager", "include", "includeif"})) return true;
  return is_one_of(last, {"hookspath", "fsmonitor", "sshcommand", "pager", "editor", "askpass", "gitproxy",
                          "textconv", "command", "driver", "clean", "smudge", "process", "helper", "program", "cmd",
                          "path", "external", "browser", "uploadpack", "receivepack", "insteadof", "pushinsteadof",
                          "templatedir", "packobjectshook", "alternaterefscommand", "proxycommand"});
}

}  // namespace qm::agents
