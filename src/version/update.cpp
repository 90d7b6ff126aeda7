#include "version/update.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/new_file.hpp"
#include "support/replacement.hpp"
#include "support/os_error.hpp"
#include "support/stop_signal.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"
#include "version/build_info.hpp"
#include "version/check.hpp"
#include "version/fd_stream.hpp"
#include "version/fetch.hpp"

extern char** environ;

namespace version::update {
namespace {

namespace fs = std::filesystem;
using support::Report;

using support::os_error_text;

std::unexpected<Report> fail_with(int err, std::string context) {
  return std::unexpected(Report(os_error_text(err)).context(std::move(context)));
}

using support::utf8::shown;

std::int64_t nanos_since_epoch() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : ns;
}

// The new file for the new binary at `temp` (an existing file there is replaced, a link
// there is not followed), given what the executable `exe` keeps. A failed update leaves
// no partial file behind.
support::Result<support::NewFile> new_binary_file(int dir, const fs::path& temp, const fs::path& exe,
                                                  const support::KeptAttributes& kept) {
  auto file = support::NewFile::create_named(dir, temp.filename().native(), 0600);
  if (!file) return fail_with(file.error(), "write " + shown(temp));
  if (int err = file->keep(kept)) return fail_with(err, "give " + shown(temp) + " what " + shown(exe) + " keeps");
  return std::move(*file);
}

// Why the executable cannot be replaced, found before the download.
Report not_replaced(const fs::path& exe, const support::NotKept& why) {
  if (why.why == support::NotKept::system) return Report(os_error_text(why.err)).context("replace " + shown(exe));
  std::string text = "cannot replace " + shown(exe) + ": " + support::not_kept_reason(why);
  // What another writer would keep by writing the file in place, a running executable
  // cannot have: its text is busy.
  if (support::written_in_place(why)) text += ", and a running executable cannot be written in place";
  if (why.err == 0) return Report(std::move(text));
  return Report(os_error_text(why.err)).context(std::move(text));
}

// A second name for the current executable so it can be put back: a hard link, else
// (links refused) a copy made by the rule of every replaced file, given what the
// executable keeps, which is never its setuid or setgid bit.
support::Result<fs::path> keep_previous(int dir, const fs::path& exe, const support::KeptAttributes& kept) {
  const std::string name = ".kestrune-previous-" + std::to_string(::getpid()) + "-" + std::to_string(nanos_since_epoch());
  const fs::path backup = exe.parent_path() / name;
  if (::linkat(dir, exe.filename().c_str(), dir, name.c_str(), 0) == 0) return backup;
  support::UniqueFd from(::openat(dir, exe.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from) return fail_with(errno, "keep the previous binary");
  auto copy = support::NewFile::copy_of(dir, from.get());
  if (!copy) return fail_with(copy.error(), "keep the previous binary");
  if (int err = copy->keep(kept))
    return std::unexpected(Report(os_error_text(err))
                               .context("give its copy what " + shown(exe) + " keeps")
                               .context("keep the previous binary"));
  // Named, but the folder not flushed: the copy is there to put back all the same.
  if (int err = copy->commit(name, 0600); err != 0 && !copy->committed())
    return fail_with(err, "keep the previous binary");
  return backup;
}

// Puts `fresh`, given what the file it replaces keeps (`kept`), in place of `exe` in the
// folder `dir`; `previous` names the replaced file afterwards.
support::Result<void> swap_in(support::NewFile& fresh, int dir, const fs::path& exe,
                              const support::KeptAttributes& kept, fs::path& previous) {
  std::optional<Report> backup_failed;
  int err = fresh.commit(exe.filename().native(), kept.mode, [&] {
    auto backup = keep_previous(dir, exe, kept);
    if (!backup) {
      backup_failed = std::move(backup.error());
      return ECANCELED;  // stops the commit; the report says why
    }
    previous = *backup;
    return 0;
  });
  if (backup_failed) return std::unexpected(std::move(*backup_failed));
  // Swapped in but not flushed to disk: the smoke test that follows decides.
  if (fresh.committed()) return {};
  if (err != 0 && !previous.empty()) {
    ::unlink(previous.c_str());
    previous.clear();
  }
  if (err != 0) return std::unexpected(Report(os_error_text(err)));
  return {};
}

std::string exit_wording(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    std::string text = "signal: " + std::to_string(sig);
    if (abbrev) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status " + std::to_string(status);
}

// Why the update stopped early: a stop signal, named when one was received.
std::string interruption() {
  std::string text = "the update was interrupted";
  if (int sig = support::stop_signal::received())
    if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" by SIG") + abbrev;
  return text;
}

// Whether the stop descriptor is readable: a stop was asked for.
bool stop_asked(int stop_fd) {
  if (stop_fd < 0) return false;
  pollfd p{stop_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

}  // namespace

fs::path temporary_path(const fs::path& exe) {
  fs::path temp = exe;
  temp.replace_extension("new");
  if (temp == exe) temp += ".new";  // "kestrune.new" must not be overwritten by its own download
  return temp;
}

support::Result<void> check_writable(const fs::path& dir) {
  fs::path probe = dir / (".kestrune-update-probe-" + std::to_string(::getpid()) + "-" +
                          std::to_string(nanos_since_epoch()));
  support::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd) {
    ::unlink(probe.c_str());
    return {};
  }
  int err = errno;
  if (err == EACCES || err == EPERM)
    return support::fail("permission denied: cannot write to " + shown(dir) +
                         ". Re-run with `sudo kestrune version update`, or move the binary to a directory you "
                         "own (e.g. `~/.local/bin/kestrune`).");
  return fail_with(err, "probe write access for " + shown(dir));
}

support::Result<std::string> verify_installed_binary(const fs::path& exe, std::chrono::seconds limit, int stop_fd) {
  if (stop_asked(stop_fd)) return support::fail(shown(exe) + " --version was not run: " + interruption());
  const std::string spawn_context = "spawn " + shown(exe) + " --version";
  // A pipe each for the child's output and errors: read end, write end.
  support::UniqueFd pipes[2][2];
  for (auto& p : pipes) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail_with(errno, spawn_context);
    p[0].reset(ends[0]);
    p[1].reset(ends[1]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipes[0][1].get(), 1);
  posix_spawn_file_actions_adddup2(&actions, pipes[1][1].get(), 2);
  // The child starts with default signal handling, whatever this process ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string path = exe.native();
  std::string flag = "--version";
  char* argv[] = {path.data(), flag.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Only the child holds the write ends now: its exit ends the output.
  pipes[0][1].reset();
  pipes[1][1].reset();
  if (rc != 0) return fail_with(rc, spawn_context);

  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out, err;
  // The child's output and errors, and the stop descriptor: a stop asked for ends the
  // test at once.
  pollfd fds[3] = {{pipes[0][0].get(), POLLIN, 0}, {pipes[1][0].get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_fds = 2;
  bool timed_out = false, stopped = false;
  int status = 0;
  bool reaped = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (open_fds == 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    // Once the output is closed, the exit is looked for every 10 ms.
    int wait_ms = static_cast<int>(std::min<long long>(left.count(), open_fds == 0 ? 10 : 200));
    int n = ::poll(fds, 3, wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[2].revents != 0) {
      stopped = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        pipes[i][0].reset();
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& p : pipes) p[0].reset();
  if (!reaped) {
    if (timed_out || stopped) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (stopped) return support::fail(shown(exe) + " --version was stopped: " + interruption());
  if (timed_out)
    return support::fail(shown(exe) + " --version did not finish within " + std::to_string(limit.count()) +
                         " seconds");
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    std::string err_text(trim_white_space(support::utf8::lossy(err)));
    if (err_text.empty()) err_text = "no stderr";
    return support::fail(shown(exe) + " --version exited with " + exit_wording(status) + ": " + err_text);
  }
  std::string text(trim_white_space(support::utf8::lossy(out)));
  if (text.empty())
    return support::fail(shown(exe) + " --version produced no output (expected the version banner)");
  return text;
}

support::Result<void> verify_checksum(const std::string& asset_url, std::string_view bytes) {
  const std::string url = asset_url + ".sha256";
  const std::string where = fetch::display(url);
  auto answer = fetch::send(fetch::Method::get, url);
  if (!answer) {
    auto kind = answer.error().kind;
    return std::unexpected(std::move(answer.error().cause)
                               .context((kind == fetch::Failure::Kind::body ? "read body from " : "GET ") + where));
  }
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(Report(fetch::status_error(answer->status, url)).context("download " + where));
  std::string text = decode_text(answer->body, answer->content_type);
  auto expected = parse_sha256_sidecar(text);
  if (!expected)
    return support::fail("sidecar at " + where + " did not contain a SHA-256 digest: " +
                         std::string(trim_white_space(text)));
  std::string actual = sha256_hex(bytes);
  if (actual != *expected)
    return support::fail("checksum mismatch: expected " + *expected + " (from " + where + "), got " + actual +
                         ". Refusing to install. Re-run `kestrune version update` later, or fetch the binary "
                         "manually.");
  return {};
}

support::Result<void> run(const UpdateArgs& args) {
  // A stop signal is taken in turn once the new build is written: it then rolls the
  // update back (the report says so), and the process ends by the signal once it is out.
  Setup setup{std::string(build::package_base_url()), build::kBuildTime, std::string(build::banner()), {},
              std::chrono::seconds{60},
              [] { return support::stop_signal::install(support::stop_signal::Further::ignored); }};
  FdStream out(STDOUT_FILENO);
  return run_with(args, setup, out);
}

support::Result<void> run_with(const UpdateArgs& args, const Setup& setup, std::ostream& out) {
  std::string base;
  if (args.url) base = std::string(trim_white_space(*args.url));
  if (base.empty()) base = setup.builtin_base;

  auto asset = build::asset_name();
  if (!asset) return support::fail("no prebuilt binary published for the current platform at " + fetch::display(base));
  const std::string url = asset_url(base, *asset);
  const std::string where = fetch::display(url);

  // Code that is downloaded and then run must come over a channel nobody on the way
  // can rewrite.
  auto parsed = support::Url::parse(url);
  if (!parsed)
    return std::unexpected(Report(parsed.error()).context("invalid package base URL " + fetch::display(base)));
  if (!fetch::transport_allowed(*parsed))
    return support::fail("refusing to update from " + fetch::display(base) +
                         ": the package base URL must use https (plain http is accepted only for localhost, "
                         "127.0.0.0/8 and [::1])");

  fs::path exe;
  if (setup.executable) {
    exe = *setup.executable;
  } else {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(Report(os_error_text(ec.value())).context("locate current binary"));
  }
  {
    // The swap replaces the file a symbolic link points to, not the link.
    std::error_code ec;
    fs::path resolved = fs::canonical(exe, ec);
    if (ec) return std::unexpected(Report(os_error_text(ec.value())).context("locate current binary"));
    exe = resolved;
  }
  if (!exe.has_parent_path() || exe.parent_path() == exe)
    return support::fail("current binary " + shown(exe) + " has no parent dir");
  const fs::path dir = exe.parent_path();

  support::UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return fail_with(errno, "open " + shown(dir));
  // A folder whose names stay for good (append-only, immutable) is said before the
  // probe, which would leave its own name there.
  if (auto fixed = support::folder_not_kept(dir_fd.get())) return std::unexpected(not_replaced(exe, *fixed));
  if (auto writable = check_writable(dir); !writable) return writable;
  // A running executable cannot be written in place: where a rename would lose what the
  // file is (a file mounted on its own, an owner or attributes that cannot be carried),
  // or no route replaces it (append-only, immutable), the update stops now, before
  // anything is fetched, saying why.
  struct stat exe_st {};
  if (::stat(exe.c_str(), &exe_st) != 0) return fail_with(errno, "locate current binary");
  auto kept = support::atomic_keep(dir_fd.get(), exe, exe_st);
  if (!kept) return std::unexpected(not_replaced(exe, kept.error()));

  out << "Updating from " << where << std::endl;
  if (args.dry_run) {
    out << "(dry-run) would download and replace the running binary" << std::endl;
    return {};
  }

  if (!args.force) {
    auto freshness = fetch_remote_freshness(url, setup.build_time);
    // A failed check is no reason to stop: the download decides.
    if (freshness && *freshness && !(*freshness)->newer) {
      out << "Already up to date (built " << setup.build_time << "). Pass `--force` to reinstall anyway."
          << std::endl;
      return {};
    }
  }

  // What the new file cannot be given stops the update now; the file itself is made
  // again once the build is in, so that a signal that ends the download leaves none.
  const fs::path temp = temporary_path(exe);
  if (auto trial = new_binary_file(dir_fd.get(), temp, exe, *kept); !trial) return std::unexpected(trial.error());
  auto download = fetch::send(fetch::Method::get, url);
  if (!download) {
    auto kind = download.error().kind;
    return std::unexpected(std::move(download.error().cause)
                               .context((kind == fetch::Failure::Kind::body ? "read body from " : "GET ") + where));
  }
  if (download->status < 200 || download->status > 299)
    return std::unexpected(Report(fetch::status_error(download->status, url)).context("download " + where));

  if (auto verified = verify_checksum(url, download->body); !verified) return verified;

  const int stop_fd = setup.watch_stop ? setup.watch_stop() : -1;
  auto fresh = new_binary_file(dir_fd.get(), temp, exe, *kept);
  if (!fresh) return std::unexpected(fresh.error());
  if (int err = fresh->write(download->body)) return fail_with(err, "write " + shown(temp));
  // Stopped while it was written: the new file goes with `fresh`, nothing else changed.
  if (stop_asked(stop_fd)) return support::fail(interruption() + "; " + shown(exe) + " was left as it was");
  fs::path previous;
  if (auto swapped = swap_in(*fresh, dir_fd.get(), exe, *kept, previous); !swapped)
    return std::unexpected(std::move(swapped.error()).context("swap " + shown(temp) + " into place at " + shown(exe)));

  // A stop during the smoke test (or the swap) fails it, and the previous binary is put back.
  auto smoke = verify_installed_binary(exe, setup.smoke_limit, stop_fd);
  if (!smoke) {
    // Never leave a binary installed that cannot even print its version.
    // Put back once `previous` is gone, even when flushing the directory after failed.
    int err = support::rename_durably(previous, exe);
    if (err == 0 || ::access(previous.c_str(), F_OK) != 0) {
      return std::unexpected(std::move(smoke.error())
                                 .context("swap succeeded but smoke test of the new binary at " + shown(exe) +
                                          " failed; the previous binary was put back"));
    }
    return std::unexpected(std::move(smoke.error())
                               .context("swap succeeded but smoke test of the new binary at " + shown(exe) +
                                        " failed, and putting the previous binary back failed (" + os_error_text(err) +
                                        "); it is kept at " + shown(previous)));
  }
  ::unlink(previous.c_str());

  std::string_view to = *smoke;
  if (to.starts_with("kestrune ")) to.remove_prefix(9);
  out << "Updated " << shown(exe) << "\n"
      << "  from: " << setup.banner << "\n"
      << "  to:   " << to << std::endl;
  return {};
}

}  // namespace version::update
