/*
 * Builds the sandbox's filesystem and brings up its loopback interface, reporting each failure as
 * a SetupError. assembleRoot keeps a fixed order. It makes mounts private and grabs host
 * directories, read-only paths and --put sources as descriptors while host paths are still
 * visible. It then mounts a scratch tmpfs over /tmp, builds an overlay root there, and adds fresh
 * /proc, /sys and /dev. Finally it attaches the grabbed trees, applies the file operations and
 * pivots. Paths inside the new root are resolved with openat2 relative to its descriptor, so
 * absolute symlinks stay inside.
 */
#include "sandbox_root.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <utility>
#include <vector>

#include "unique_fd.hpp"

namespace tarnik::sandbox {
namespace {

// The scratch tmpfs is mounted over /tmp of the private mount namespace only; the host's
// /tmp is untouched and the upper layer dies with the namespace.
constexpr const char* kScratch = "/tmp";
// Upper and work directories sit on the same scratch tmpfs, as overlayfs requires, and the new
// root is mounted beside them.
constexpr const char* kNewRoot = "/tmp/root";
constexpr const char* kUpper = "/tmp/upper";
constexpr const char* kWork = "/tmp/work";

[[noreturn]] void fail(const std::string& what, int err) {
  throw SetupError(what + ": " + std::strerror(err));
}

UniqueFd checked(int fd, const std::string& what) {
  if (fd < 0) fail(what, errno);
  return UniqueFd(fd);
}

// Every lookup below goes through here so that absolute symlinks in the copied tree (for
// example /var/run -> /run) resolve against the new root instead of the host's.
int openInRoot(int rootFd, const std::string& path, std::uint64_t flags) {
  // RESOLVE_IN_ROOT makes rootFd act as "/" for this lookup, so absolute paths, absolute symlinks
  // and ".." cannot leave it. RESOLVE_NO_MAGICLINKS refuses links like /proc/self/fd/N. Returns -1
  // with errno set, leaving the error to the caller.
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how));
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Each prefix is looked up from the root, so symlinks among existing components resolve inside it.
// A missing component is made with mkdirat in the directory reached so far. For "/" the loop never
// runs and the root itself is returned.
UniqueFd ensureDirectory(int rootFd, const std::string& path) {
  UniqueFd current = checked(openInRoot(rootFd, "/", O_PATH | O_DIRECTORY), "cannot open new root");
  std::string prefix;
  for (const std::string& part : components(path)) {
    prefix += "/" + part;
    int fd = openInRoot(rootFd, prefix, O_PATH | O_DIRECTORY);
    if (fd < 0 && errno == ENOENT) {
      // After EEXIST the prefix is reopened. A dangling symlink still gives ENOENT there and ends
      // in the error below.
      if (mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        fail("cannot create directory " + prefix + " in the sandbox", errno);
      }
      fd = openInRoot(rootFd, prefix, O_PATH | O_DIRECTORY);
    }
    if (fd < 0) fail("cannot open directory " + prefix + " in the sandbox", errno);
    current.reset(fd);
  }
  return current;
}

struct ParentDir {
  UniqueFd fd;  // invalid when the directory does not exist and was not to be created
  std::string name;
};

// Symlinks in the directory part are followed (/sbin -> usr/sbin); the last component is
// left alone so that replacing a symlink such as /usr/bin/pkill replaces the link itself.
ParentDir parentOf(int rootFd, const std::string& dest, bool create) {
  size_t slash = dest.rfind('/');
  std::string dir = slash == 0 ? "/" : dest.substr(0, slash);
  std::string name = dest.substr(slash + 1);
  if (create) return {ensureDirectory(rootFd, dir), name};
  int fd = openInRoot(rootFd, dir, O_PATH | O_DIRECTORY);
  if (fd < 0) {
    if (errno == ENOENT) return {UniqueFd(), name};
    fail("cannot resolve " + dir + " in the sandbox", errno);
  }
  return {UniqueFd(fd), name};
}

void writeAll(int fd, const char* data, size_t size, const std::string& what) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(what, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// A missing parent or entry counts as removed. unlinkat without flags fails with EISDIR on a
// directory; the retry with AT_REMOVEDIR succeeds only if it is empty.
void removeEntry(int rootFd, const std::string& dest) {
  ParentDir parent = parentOf(rootFd, dest, false);
  if (!parent.fd) return;
  if (unlinkat(parent.fd.get(), parent.name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno == EISDIR && unlinkat(parent.fd.get(), parent.name.c_str(), AT_REMOVEDIR) == 0) return;
  fail("cannot remove " + dest + " in the sandbox", errno);
}

// Removing any existing entry first means a file or symlink at dest is replaced, not written
// through. O_EXCL with O_NOFOLLOW then ensures the descriptor is a new file. fill runs before
// owner and mode are set.
void createFile(int rootFd, const std::string& dest, mode_t mode,
                const std::function<void(int)>& fill) {
  ParentDir parent = parentOf(rootFd, dest, true);
  if (unlinkat(parent.fd.get(), parent.name.c_str(), 0) != 0 && errno != ENOENT) {
    fail("cannot replace " + dest + " in the sandbox", errno);
  }
  UniqueFd out = checked(openat(parent.fd.get(), parent.name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode),
                         "cannot create " + dest + " in the sandbox");
  fill(out.get());
  if (fchown(out.get(), 0, 0) != 0) fail("cannot chown " + dest, errno);
  if (fchmod(out.get(), mode) != 0) fail("cannot chmod " + dest, errno);
}

// Reads by explicit offset from the start, so the copy does not depend on the descriptor's file
// position; a zero-length read ends it.
void copyInto(int source, int dest, const std::string& what) {
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(source, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read " + what, errno);
    }
    if (n == 0) return;
    writeAll(dest, buffer, static_cast<size_t>(n), "cannot write copy of " + what);
    offset += n;
  }
}

// OPEN_TREE_CLONE makes a detached copy of the mount at path, resolved in the current view; it
// stays unattached until move_mount. AT_RECURSIVE also copies the mounts below it.
UniqueFd cloneTree(const std::string& path, bool recursive, const std::string& what) {
  unsigned flags = OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC;
  if (recursive) flags |= AT_RECURSIVE;
  return checked(open_tree(AT_FDCWD, path.c_str(), flags), what);
}

UniqueFd cloneTreeAt(int fd, const std::string& what) {
  return checked(open_tree(fd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH), what);
}

void setReadOnly(int treeFd, const std::string& what) {
  struct mount_attr attr {};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  if (mount_setattr(treeFd, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0) {
    fail(what, errno);
  }
}

// The two empty-path flags make move_mount use the descriptors themselves as the source mount and
// the target directory.
void attachAt(int treeFd, int targetFd, const std::string& what) {
  if (move_mount(treeFd, "", targetFd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) !=
      0) {
    fail(what, errno);
  }
}

// The filesystem context fd carries the kernel's own explanation of a refused mount, which
// is far more useful than errno when dmesg is out of reach.
std::string kernelMessages(int fsFd) {
  std::string text;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(fsFd, buffer, sizeof buffer);
    if (n <= 0) break;
    text += (text.empty() ? " [kernel: " : "; ") + std::string(buffer, static_cast<size_t>(n));
  }
  return text.empty() ? text : text + "]";
}

struct Param {
  const char* key;
  const char* value;  // nullptr for a flag
};

// Goes through fsopen, one fsconfig per Param, create, then fsmount, and returns a detached mount
// carrying attrs. A Param with a null value is set as a flag. errno is saved before kernelMessages
// reads, since those reads can change it.
UniqueFd freshMount(const char* fsType, std::initializer_list<Param> params, unsigned attrs) {
  UniqueFd fs = checked(fsopen(fsType, FSOPEN_CLOEXEC), std::string("cannot open ") + fsType);
  auto failHere = [&](const std::string& what) {
    int err = errno;
    throw SetupError(what + ": " + std::strerror(err) + kernelMessages(fs.get()));
  };
  for (const Param& p : params) {
    int rc = p.value ? fsconfig(fs.get(), FSCONFIG_SET_STRING, p.key, p.value, 0)
                     : fsconfig(fs.get(), FSCONFIG_SET_FLAG, p.key, nullptr, 0);
    if (rc != 0) failHere(std::string("cannot set ") + fsType + " option " + p.key);
  }
  if (fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
    failHere(std::string("cannot create ") + fsType + " mount");
  }
  int mnt = fsmount(fs.get(), FSMOUNT_CLOEXEC, attrs);
  if (mnt < 0) failHere(std::string("cannot mount ") + fsType);
  return UniqueFd(mnt);
}

// mountinfo writes special characters in a path as a backslash and three octal digits: "\040"
// becomes 0*64+4*8+0 = 32, a space. A leading digit of 0-3 keeps the value within one byte.
std::string decodeMountinfoPath(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '3') {
      out.push_back(
          static_cast<char>((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

// Compares whole components: "/usr" contains itself and "/usr/bin" but not "/usrlocal", and "/"
// contains everything.
bool isUnder(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path == dir ||
         (path.rfind(dir, 0) == 0 && path.size() > dir.size() && path[dir.size()] == '/');
}

// Keeps the longest mount point that contains path. With mounts at "/" and "/home",
// "/home/u/build/prog" yields "/home". Lines that do not parse are skipped, and "/" is the
// fallback.
std::string mountPointOf(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::string best = "/";
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devices, root, mountPoint;
    if (!(fields >> id >> parent >> devices >> root >> mountPoint)) continue;
    std::string decoded = decodeMountinfoPath(mountPoint);
    if (isUnder(path, decoded) && decoded.size() > best.size()) best = decoded;
  }
  return best;
}

// Looks the name up as execvp would: directly when it has a slash, otherwise through PATH or a
// default list, where an empty entry means ".". The first executable candidate wins. realpath
// resolves symlinks, so the result lies on the mount that really holds the file; empty means not
// found.
std::string locateProgram(const std::string& name) {
  auto real = [](const std::string& candidate) -> std::string {
    char resolved[PATH_MAX];
    if (access(candidate.c_str(), X_OK) != 0 || !realpath(candidate.c_str(), resolved)) return {};
    return resolved;
  };
  if (name.find('/') != std::string::npos) return real(name);
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string found = real((dir.empty() ? "." : dir) + "/" + name);
    if (!found.empty()) return found;
  }
  return {};
}

struct HostTree {
  std::string insidePath;
  UniqueFd tree;
};

// The tmpfs is filled while still detached and only then attached at /dev. NODEV is not among its
// attributes, which lets the device nodes made in it work.
void buildDev(int rootFd) {
  UniqueFd dev = freshMount("tmpfs", {{"mode", "0755"}, {"size", "1m"}},
                            MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
  // Only the harmless character devices are recreated, so nothing in the sandbox can reach
  // the host's disks or network devices through /dev.
  struct Node {
    const char* name;
    unsigned major, minor;
  };
  for (const Node& node : {Node{"null", 1, 3}, Node{"zero", 1, 5}, Node{"full", 1, 7},
                           Node{"random", 1, 8}, Node{"urandom", 1, 9}, Node{"tty", 5, 0}}) {
    if (mknodat(dev.get(), node.name, S_IFCHR | 0666, makedev(node.major, node.minor)) != 0) {
      fail(std::string("cannot create /dev/") + node.name, errno);
    }
  }
  // The TUN clone device makes interfaces in the opener's network namespace,
  // which is the sandbox's own, so tun2socks stand-ins may create devices.
  if (mkdirat(dev.get(), "net", 0755) != 0) fail("cannot create /dev/net", errno);
  if (mknodat(dev.get(), "net/tun", S_IFCHR | 0666, makedev(10, 200)) != 0) {
    fail("cannot create /dev/net/tun", errno);
  }
  for (auto [name, target] :
       {std::pair{"fd", "/proc/self/fd"}, std::pair{"stdin", "/proc/self/fd/0"},
        std::pair{"stdout", "/proc/self/fd/1"}, std::pair{"stderr", "/proc/self/fd/2"},
        std::pair{"ptmx", "pts/ptmx"}}) {
    if (symlinkat(target, dev.get(), name) != 0)
      fail(std::string("cannot create /dev/") + name, errno);
  }
  for (const char* dir : {"pts", "shm"}) {
    if (mkdirat(dev.get(), dir, 0755) != 0) fail(std::string("cannot create /dev/") + dir, errno);
  }
  attachAt(dev.get(), ensureDirectory(rootFd, "/dev").get(), "cannot mount /dev");

  UniqueFd pts = freshMount("devpts", {{"ptmxmode", "0666"}, {"mode", "0620"}},
                            MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
  attachAt(pts.get(), ensureDirectory(rootFd, "/dev/pts").get(), "cannot mount /dev/pts");
  UniqueFd shm = freshMount("tmpfs", {{"mode", "1777"}}, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
  attachAt(shm.get(), ensureDirectory(rootFd, "/dev/shm").get(), "cannot mount /dev/shm");
}

void buildProcAndSys(int rootFd) {
  // Mounted from PID 1 of the new PID namespace and inside the new network namespace, so
  // /proc lists only the sandbox's processes and /sys/class/net only its interfaces.
  UniqueFd proc = freshMount("proc", {}, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
  attachAt(proc.get(), ensureDirectory(rootFd, "/proc").get(), "cannot mount /proc");
  // Kernel-wide knobs stay reachable through /proc; read-only keeps the program from
  // retuning the host.
  for (const char* path : {"/proc/sys", "/proc/sysrq-trigger"}) {
    // Each path is cloned from its own mount, marked read-only and moved back onto itself, so only
    // that subtree turns read-only. A path the kernel does not provide is skipped.
    int fd = openInRoot(rootFd, path, O_PATH | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      fail(std::string("cannot open ") + path, errno);
    }
    UniqueFd target(fd);
    UniqueFd tree = cloneTreeAt(target.get(), std::string("cannot clone ") + path);
    setReadOnly(tree.get(), std::string("cannot make ") + path + " read-only");
    attachAt(tree.get(), target.get(), std::string("cannot protect ") + path);
  }

  UniqueFd sys = freshMount(
      "sysfs", {}, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
  attachAt(sys.get(), ensureDirectory(rootFd, "/sys").get(), "cannot mount /sys");
}

UniqueFd mountOverlay() {
  // Plain options first; the fallbacks switch off features that need extra support from
  // the lower filesystem, which some kernels insist on for a lower layer that is "/".
  const std::initializer_list<Param> variants[] = {
      {{"lowerdir", "/"}, {"upperdir", kUpper}, {"workdir", kWork}},
      {{"lowerdir", "/"},
       {"upperdir", kUpper},
       {"workdir", kWork},
       {"index", "off"},
       {"xino", "off"}},
      {{"lowerdir", "/"},
       {"upperdir", kUpper},
       {"workdir", kWork},
       {"index", "off"},
       {"xino", "off"},
       {"redirect_dir", "off"},
       {"metacopy", "off"}},
  };
  std::string errors;
  // Returns the first variant that mounts. If all fail, the messages are joined with "; then ".
  for (const auto& params : variants) {
    try {
      return freshMount("overlay", params, 0);
    } catch (const SetupError& e) {
      errors += errors.empty() ? e.what() : std::string("; then ") + e.what();
    }
  }
  throw SetupError("cannot build the copy-on-write root: " + errors);
}

}  // namespace

void assembleRoot(const Options& options) {
  // With umask 0, the modes passed below are used exactly.
  umask(0);
  // Recursive and private, so no later mount or unmount here propagates back to the host's
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fail("cannot make the sandbox's mounts private", errno);
  }

  // Everything taken from the host is grabbed now, before the scratch tmpfs hides /tmp
  // where callers usually keep these files.
  struct stat st {};
  if (stat(options.runDir.c_str(), &st) != 0) fail("--run-dir " + options.runDir, errno);
  if (!S_ISDIR(st.st_mode)) throw SetupError("--run-dir " + options.runDir + " is not a directory");
  std::vector<HostTree> binds;
  // Cloned non-recursively, so mounts below HOSTDIR are not carried along.
  binds.push_back(
      {kRunDirInside, cloneTree(options.runDir, false, "cannot bind --run-dir " + options.runDir)});
  if (!options.stateDir.empty()) {
    if (stat(options.stateDir.c_str(), &st) != 0) fail("--state-dir " + options.stateDir, errno);
    if (!S_ISDIR(st.st_mode)) {
      throw SetupError("--state-dir " + options.stateDir + " is not a directory");
    }
    binds.push_back({kStateDirInside, cloneTree(options.stateDir, false,
                                                "cannot bind --state-dir " + options.stateDir)});
  }
  std::vector<std::string> readOnly = options.bindReadOnly;
  // The overlay shows only the root filesystem; a program built on another mount would
  // otherwise be missing inside.
  if (std::string program = locateProgram(options.command.front()); !program.empty()) {
    std::string mountPoint = mountPointOf(program);
    // A program on /proc, /sys or /dev adds no bind, since those trees are rebuilt fresh inside.
    if (mountPoint != "/" && !isUnder(mountPoint, "/proc") && !isUnder(mountPoint, "/sys") &&
        !isUnder(mountPoint, "/dev")) {
      readOnly.push_back(mountPoint);
    }
  }
  for (const std::string& path : readOnly) {
    UniqueFd tree = cloneTree(path, true, "cannot bind " + path);
    setReadOnly(tree.get(), "cannot make " + path + " read-only");
    binds.push_back({path, std::move(tree)});
  }
  // Kept in parallel with fileOps; entries for --remove and --write stay empty. Opening each
  // source now reports a bad --put before any mount is made.
  std::vector<UniqueFd> sources(options.fileOps.size());
  for (size_t i = 0; i < options.fileOps.size(); ++i) {
    const FileOp& op = options.fileOps[i];
    if (op.kind != FileOp::Kind::kPut) continue;
    sources[i] = checked(open(op.hostSource.c_str(), O_RDONLY | O_CLOEXEC),
                         "--put " + op.dest + ": cannot open " + op.hostSource);
    if (fstat(sources[i].get(), &st) != 0) fail("cannot stat " + op.hostSource, errno);
    if (!S_ISREG(st.st_mode)) {
      throw SetupError("--put " + op.dest + ": " + op.hostSource + " is not a regular file");
    }
  }

  UniqueFd scratch = freshMount("tmpfs", {{"mode", "0700"}}, 0);
  for (const char* dir : {"upper", "work", "root"}) {
    if (mkdirat(scratch.get(), dir, 0755) != 0) fail("cannot prepare scratch space", errno);
  }
  UniqueFd scratchTarget = checked(open(kScratch, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                                   std::string("cannot open ") + kScratch);
  attachAt(scratch.get(), scratchTarget.get(), "cannot mount scratch tmpfs");

  // Must follow the scratch mount, which holds the upper and work directories. A lowerdir of "/"
  // brings in the root filesystem only, not mounts such as /tmp above it.
  UniqueFd overlay = mountOverlay();
  UniqueFd rootTarget =
      checked(open(kNewRoot, O_PATH | O_DIRECTORY | O_CLOEXEC), "cannot open overlay mount point");
  attachAt(overlay.get(), rootTarget.get(), "cannot mount the copy-on-write root");
  // Opened again after attaching: rootTarget still refers to the directory underneath, while this
  // open reaches the overlay's root, which every later step uses.
  UniqueFd root = checked(open(kNewRoot, O_PATH | O_DIRECTORY | O_CLOEXEC), "cannot open new root");

  buildProcAndSys(root.get());
  buildDev(root.get());
  // Mount points are resolved and created inside the new root. "/var/run" follows a /var/run ->
  // /run symlink there, so the bind lands on the directory behind it. A missing mount point is
  // created in the overlay's upper layer only.
  for (HostTree& bind : binds) {
    attachAt(bind.tree.get(), ensureDirectory(root.get(), bind.insidePath).get(),
             "cannot bind at " + bind.insidePath);
  }

  // Runs after all mounts are attached. A DEST below /var/run or /tarnik-sim therefore writes into
  // the bound host directory, and one below a --bind-ro path fails as read-only.
  for (size_t i = 0; i < options.fileOps.size(); ++i) {
    const FileOp& op = options.fileOps[i];
    switch (op.kind) {
      case FileOp::Kind::kRemove:
        removeEntry(root.get(), op.dest);
        break;
      case FileOp::Kind::kPut: {
        if (fstat(sources[i].get(), &st) != 0) fail("cannot stat " + op.hostSource, errno);
        // Only execute bits count: a 0750 source is copied as 0755, a 0640 one as 0644.
        mode_t mode = (st.st_mode & 0111) ? 0755 : 0644;
        int source = sources[i].get();
        createFile(root.get(), op.dest, mode,
                   [&](int out) { copyInto(source, out, op.hostSource); });
        break;
      }
      case FileOp::Kind::kWrite:
        createFile(root.get(), op.dest, 0644, [&](int out) {
          writeAll(out, op.content.data(), op.content.size(), "cannot write " + op.dest);
        });
        break;
    }
  }

  if (fchdir(root.get()) != 0) fail("cannot enter new root", errno);
  // Passing the same directory twice stacks the old root on top of the new one at the same place,
  // so no separate directory is needed for it.
  if (syscall(SYS_pivot_root, ".", ".") != 0) fail("pivot_root failed", errno);
  // The old root now sits on top of the new one; detaching it leaves the host's tree
  // unreachable from inside.
  if (umount2(".", MNT_DETACH) != 0) fail("cannot detach the host's root", errno);
  if (chdir("/") != 0) fail("cannot chdir to the new root", errno);
}

// Reads the current flags of lo and writes them back with IFF_UP added, leaving the other flags as
// they were. Any AF_INET socket serves as the handle for these interface ioctls.
void bringUpLoopback() {
  UniqueFd sock = checked(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0),
                          "cannot open a socket to configure lo");
  struct ifreq request {};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) fail("cannot read flags of lo", errno);
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) fail("cannot bring up lo", errno);
}

}  // namespace tarnik::sandbox
