/*
 * Turns a request to open an address or show a file into one child process and reports how that
 * process ended. open_address and reveal_file both go through run_opener, which blocks the calling
 * thread until the child has ended. A set stand_in is checked first and gets a verb ahead of the
 * address or path.
 */
#include "shell/system_opener.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "common/child_process.h"

namespace morvel {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

OpenerPrograms system_opener_programs() {
  OpenerPrograms programs;
#if MORVEL_SHELL_DEV
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
  // value that does not start with "/" is ignored.
  if (const char* stand_in = std::getenv(std::string(kOpenerOverrideVariable).c_str());
      stand_in != nullptr && stand_in[0] == '/') {
    programs.stand_in = std::filesystem::path(stand_in);
  }
#endif
  return programs;
}

std::string file_address(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Bytes are read as unsigned so that c >> 4 stays within 0 to 15: byte 0xC3 gives "%C3", while a
  // negative char would index outside kHex.
  for (unsigned char c : path.native()) {
    if (unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

Result<bool> run_opener(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  auto child = spawn_child(program, arguments, ChildOptions{});
  if (!child) return err_text(kOpenerNotStarted);
  int status = 0;
  pid_t waited = -1;
  // A signal can interrupt the wait; without the retry the child would be left unreaped.
  do {
    waited = ::waitpid(child->pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child->pid) return err_text(kOpenerNotStarted);
  // WEXITSTATUS only has meaning after a normal exit, so a child ended by a signal answers false
  // here.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Result<bool> open_address(std::string_view address, const OpenerPrograms& programs) {
  if (programs.stand_in) return run_opener(*programs.stand_in, {"open", std::string(address)});
  return run_opener(programs.xdg_open, {std::string(address)});
}

Result<bool> reveal_file(const std::filesystem::path& path, const OpenerPrograms& programs) {
  if (programs.stand_in) return run_opener(*programs.stand_in, {"reveal", path.string()});
  // The file manager's ShowItems selects the file; the address carries no character of dbus-send's syntax.
  Result<bool> shown =
      run_opener(programs.dbus_send,
                 {"--session", "--print-reply", "--reply-timeout=10000", "--type=method_call",
                  "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                  "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_address(path), "string:"});
  // A false answer and a failed start both fall through to opening the folder, and the caller then
  // sees only that second result.
  if (shown && *shown) return true;
  return run_opener(programs.xdg_open, {file_address(path.parent_path())});
}

}  // namespace morvel
