/* The tracer vortan loads into a traced command with LD_PRELOAD.
 *
 * It forwards every interposed call to the C library unchanged and, while
 * vortan listens (VORTAN_TRACE set), appends one line per file event to the
 * report file vortan passed down:
 *
 *   <kind> <pid> <absolute path>\n
 *
 * kinds: R read, W written or created, M probed and missing, S probed and
 * present (stat, access), L directory listed, D removed, K directory made,
 * X exec of a program about to start, F that exec failed, Y a child that
 * posix_spawn started (under the child's pid), P a process whose image
 * loaded this tracer (its program's path). A path's "\" and newline are
 * written as "\\" and "\n".
 *
 * Rules: nothing but the C library is linked; a call's result and errno are
 * never changed; inside interposed calls only async-signal-safe work is done
 * (a stack buffer, getcwd, readlink, fstat, open and write), so a vfork or
 * posix_spawn child and signal handlers may call through it. Each line is one
 * write to a file opened with O_APPEND, which keeps concurrent writers' lines
 * whole. The descriptor is checked against the report file's identity before
 * each write, so a command that closed or reused it never gets a line in a
 * file of its own; the report is then opened again through the owner's
 * /proc entry.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

/* The dynamic linker can let these functions stand in front of the C library's only if their names
   are exported, so each interposed entry carries this mark and keeps it even in a build that hides
   symbols by default. */
#define VT_EXPORT __attribute__((visibility("default")))

/* Read directly by the PATH search, which may run in a vfork child, where getenv is not on the
   list of async-signal-safe functions. */
extern char** environ;

/* The reporting code tests this before it builds a line. It stays 0 until the constructor has
   parsed the setting, so calls made by constructors that run earlier are forwarded without being
   reported. */
static int g_active;          /* VORTAN_TRACE was valid at load */
/* Starts as the number given in VORTAN_TRACE; send_line replaces it when that descriptor no longer
   refers to the report file. */
static int g_fd = -1;         /* the report descriptor in this process */
/* Both halves are compared together, because an inode number is unique only within its device. */
static dev_t g_dev;           /* the report file's identity */
static ino_t g_ino;
/* The longest name is 6 characters of "/proc/", 20 digits, 4 of "/fd/", 20 digits and the NUL, 51
   bytes in all, which fits. */
static char g_reopen[64];     /* /proc/<owner>/fd/<n> */

/* The tracer's own system calls go straight to the kernel: through the C
 * library they could reach the interposed entries again. */
static int raw_open(const char* path, int flags) {
  /* The mode is 0 because no caller here passes O_CREAT. Like the library call, syscall returns -1
     and sets errno on failure, so callers further up restore errno. */
  return (int)syscall(SYS_openat, AT_FDCWD, path, flags, 0);
}

/* Used to test PATH candidates; through the interposed access each directory tried would add a
   probe line that the traced program never caused. */
static int raw_access(const char* path, int mode) {
  return (int)syscall(SYS_faccessat, AT_FDCWD, path, mode, 0);
}

/* Reads decimal digits and leaves *text on the first character that is not one. For "1000:42" it
   returns 1000 and stops at the colon. With no digit it returns 0 and does not move, so the caller
   has to check where it stopped. */
static unsigned long parse_number(const char** text) {
  unsigned long value = 0;
  while (**text >= '0' && **text <= '9') {
    value = value * 10 + (unsigned long)(**text - '0');
    ++*text;
  }
  return value;
}

/* ---- async-signal-safe text building ---- */

struct line {
  /* Escaping can double a path, hence twice PATH_MAX; the extra 64 bytes hold the kind, the pid,
     the separators and the newline. */
  char text[2 * PATH_MAX + 64];
  /* Bytes in use. The text carries no NUL of its own, and size must be set to 0 before the first
     put, either by begin or by the code that builds the line by hand. */
  size_t size;
};

/* Characters that do not fit are dropped instead of overrunning the buffer. One byte is kept free,
   so code that uses the buffer as a C string can store a NUL at text[size]. */
static void put_char(struct line* out, char c) {
  if (out->size < sizeof out->text - 1) out->text[out->size++] = c;
}

static void put_text(struct line* out, const char* text) {
  for (; *text != '\0'; ++text) put_char(out, *text);
}

/* A raw newline in a file name would split one record into two. Doubling the backslash keeps the
   encoding reversible: a name holding a real newline gives \n, while a name holding a backslash
   followed by the letter n gives \\n. */
static void put_escaped(struct line* out, const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text == '\\') {
      put_char(out, '\\');
      put_char(out, '\\');
    } else if (*text == '\n') {
      put_char(out, '\\');
      put_char(out, 'n');
    } else {
      put_char(out, *text);
    }
  }
}

/* Digits come out lowest first and are then written in reverse: 407 is stored as 7, 0, 4 and
   emitted as "407". The do loop runs at least once, so 0 gives "0". A 64-bit value needs at most
   20 of the 24 places. */
static void put_number(struct line* out, unsigned long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 24);
  while (count > 0) put_char(out, digits[--count]);
}

/* An open descriptor is not enough, since the program may have closed this number and got it back
   for a file of its own. Expects g_dev and g_ino to be set already. */
static int report_fd_ok(int fd) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == g_dev && st.st_ino == g_ino;
}

/* Sends a finished line, newline included, and may change errno, so its callers save and restore
   it. If the report file cannot be reached or the write fails, the line is dropped silently and
   the traced program carries on. */
static void send_line(struct line* out) {
  if (!report_fd_ok(g_fd)) {
    /* The old number is not closed, because by now it may belong to the program. O_APPEND is
       needed again since this open makes a new file description, and O_CLOEXEC keeps the extra
       descriptor out of programs started later; they begin again from the number in VORTAN_TRACE. */
    int fd = raw_open(g_reopen, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    /* The owner may have closed its descriptor or reused the number, so the reopened file must
       pass the same identity test before it is adopted. */
    if (!report_fd_ok(fd)) {
      syscall(SYS_close, fd);
      return;
    }
    g_fd = fd;
  }
  ssize_t written;
  do {
    /* Only an interrupted write that wrote nothing is repeated. The whole line goes out in one
       call, because splitting it would let another process's line land in the middle. */
    written = write(g_fd, out->text, out->size);
  } while (written < 0 && errno == EINTR);
}

/* Starts a line "<kind> <pid> " */
static void begin(struct line* out, char kind) {
  out->size = 0;
  put_char(out, kind);
  put_char(out, ' ');
  /* Asked for on each line and not cached, because a forked child inherits this library's globals
     but must report under its own pid. */
  put_number(out, (unsigned long)getpid());
  put_char(out, ' ');
}

/* Appends the absolute form of `path` as seen from `dirfd`. */
static void put_path_at(struct line* out, int dirfd, const char* path) {
  /* Adds nothing when the path is NULL or the base directory cannot be found; report_at recognises
     that by the unchanged size. The result is joined text, not a normalised path: "../a" seen from
     /w becomes /w/../a, and symbolic links in `path` are not followed. */
  if (path == NULL) return;
  if (path[0] != '/') {
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
      if (getcwd(base, sizeof base) == NULL) return;
    } else {
      /* The kernel's link for the descriptor gives the directory's path without any allocation.
         The name takes 14 characters, up to 20 digits and a NUL, so 35 of the 40 bytes at most. A
         descriptor that is not open makes readlink fail, and no path is added. */
      char link[40];
      struct line name = {.size = 0};
      put_text(&name, "/proc/self/fd/");
      put_number(&name, (unsigned long)dirfd);
      name.text[name.size] = '\0';
      memcpy(link, name.text, name.size + 1);
      ssize_t size = readlink(link, base, sizeof base - 1);
      if (size <= 0) return;
      /* readlink does not terminate its result; the call above was given one byte less than the
         buffer to leave room for this NUL. */
      base[size] = '\0';
    }
    put_escaped(out, base);
    /* An empty path means the descriptor itself, as in execveat with AT_EMPTY_PATH, so the base
       stands alone without a trailing slash. */
    if (path[0] != '\0') put_char(out, '/');
  }
  put_escaped(out, path);
}

static void report_at(char kind, int dirfd, const char* path) {
  /* Common end of most reports. It can be called with any path the program passed, NULL included,
     and leaves errno as it found it, although getcwd, readlink, fstat and write may all set it. */
  if (!g_active || path == NULL) return;
  int saved = errno;
  struct line out;
  begin(&out, kind);
  /* Remembers where the head ends, so that an event whose path could not be built is left out
     instead of being sent with an empty path. */
  size_t start = out.size;
  put_path_at(&out, dirfd, path);
  if (out.size > start) {
    put_char(&out, '\n');
    send_line(&out);
  }
  errno = saved;
}

static void report(char kind, const char* path) { report_at(kind, AT_FDCWD, path); }

/* The kind of an open with `flags` that returned `result` (errno `error`). */
static char open_kind(int flags, int result, int error) {
  /* A failure counts as a missing file only when the path or one of its directories does not
     exist. Others, such as EACCES, give 0, which report_open takes as nothing to report. */
  if (result < 0) return (error == ENOENT || error == ENOTDIR) ? 'M' : 0;
  /* Tested before O_DIRECTORY, so anything that may write, create or truncate counts as a write.
     O_RDONLY | O_CREAT therefore gives W even if the file was already there, since the flags do
     not tell the two cases apart. */
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0) return 'W';
  if ((flags & O_DIRECTORY) != 0) return 'L';
  return 'R';
}

/* Must run straight after the real call, while errno still holds that call's error; open_kind
   needs it to tell a missing file from other failures. */
static void report_open(int dirfd, const char* path, int flags, int result) {
  if (!g_active) return;
  int saved = errno;
  char kind = open_kind(flags, result, saved);
  if (kind != 0) report_at(kind, dirfd, path);
  errno = saved;
}

/* Failures other than ENOENT and ENOTDIR leave no line. An access check refused with EACCES, for
   instance, shows neither that the file is missing nor that the probe succeeded. */
static void report_probe(int dirfd, const char* path, int result) {
  if (!g_active) return;
  int saved = errno;
  if (result == 0)
    report_at('S', dirfd, path);
  else if (saved == ENOENT || saved == ENOTDIR)
    report_at('M', dirfd, path);
  errno = saved;
}

/* Changes are reported only when they took effect; a failed unlink or a mkdir that ends in EEXIST
   adds no line. */
static void report_change(char kind, int dirfd, const char* path, int result) {
  if (!g_active || result != 0) return;
  report_at(kind, dirfd, path);
}

/* The program `name` resolves to along PATH, as execvp finds it, into `out`. */
static void put_found_program(struct line* out, const char* name) {
  /* As with execvp, a name containing a slash is taken as a path and PATH is not searched. */
  if (strchr(name, '/') != NULL) {
    put_path_at(out, AT_FDCWD, name);
    return;
  }
  const char* path = NULL;
  for (char** entry = environ; entry != NULL && *entry != NULL; ++entry)
    if (strncmp(*entry, "PATH=", 5) == 0) path = *entry + 5;
  if (path == NULL) path = "/bin:/usr/bin";
  /* Tries the PATH entries from left to right and stops at the first candidate with execute
     permission. With PATH=/opt/bin:/bin and the name cc, it tests /opt/bin/cc and then /bin/cc. */
  while (1) {
    const char* end = strchrnul(path, ':');
    char candidate[PATH_MAX];
    size_t dir = (size_t)(end - path);
    size_t length = strlen(name);
    /* Room for the directory, a slash, the name and its NUL. An empty entry needs one byte more
       for the dot, which the strict comparison leaves. An entry that would be too long is skipped
       and the search goes on. */
    if (dir + length + 2 < sizeof candidate) {
      memcpy(candidate, path, dir);
      size_t at = dir;
      /* An empty PATH entry means the current directory: with PATH=":/bin" the first candidate for
         cc is ./cc, which put_path_at then makes absolute. */
      if (dir == 0) candidate[at++] = '.';
      candidate[at++] = '/';
      memcpy(candidate + at, name, length + 1);
      if (raw_access(candidate, X_OK) == 0) {
        put_path_at(out, AT_FDCWD, candidate);
        return;
      }
    }
    /* The test comes after the entry was tried, so the last one, which has no colon behind it, is
       searched too. */
    if (*end == '\0') break;
    path = end + 1;
  }
  /* Nothing matched, so the bare name is written; the line still records what the program tried to
     start. */
  put_escaped(out, name);
}

/* Has to run before the real exec, which does not return on success. With `search` set the name
   goes through PATH as for execvp; otherwise it is taken relative to the current directory. */
static void report_exec(const char* name, int search) {
  if (!g_active || name == NULL) return;
  int saved = errno;
  struct line out;
  begin(&out, 'X');
  if (search)
    put_found_program(&out, name);
  else
    put_path_at(&out, AT_FDCWD, name);
  put_char(&out, '\n');
  send_line(&out);
  errno = saved;
}

/* Reaching this call means the exec returned, so the X line sent before it under the same pid did
   not lead to a new program. The "-" fills the path field, giving for example "F 42 -". errno is
   kept because the caller is about to read why its exec failed. */
static void report_exec_failed(void) {
  if (!g_active) return;
  int saved = errno;
  struct line out;
  begin(&out, 'F');
  put_char(&out, '-');
  put_char(&out, '\n');
  send_line(&out);
  errno = saved;
}

/* A spawned child's pid is known only to the parent: its exec is reported
 * under that pid after the spawn returned. */
static void report_spawn(pid_t child, const char* name, int search) {
  /* Builds the head by hand because begin would write the parent's pid. The child may already be
     running by now, so its own lines, the P line among them, can stand before this Y line in the
     report. */
  if (!g_active) return;
  int saved = errno;
  struct line out;
  out.size = 0;
  put_text(&out, "Y ");
  put_number(&out, (unsigned long)child);
  put_char(&out, ' ');
  if (search)
    put_found_program(&out, name);
  else
    put_path_at(&out, AT_FDCWD, name);
  put_char(&out, '\n');
  send_line(&out);
  errno = saved;
}

/* ---- the real functions ---- */

#define DECLARE_REAL(ret, name, ...)                                      \
  typedef ret (*name##_fn)(__VA_ARGS__);                                  \
  static name##_fn real_##name;                                           \
  static name##_fn get_##name(void) {                                     \
    if (real_##name == NULL) real_##name = (name##_fn)dlsym(RTLD_NEXT, #name); \
    return real_##name;                                                   \
  }

/* Each line makes a pointer type, a cached pointer and a getter that asks dlsym for the next
   definition after this library. Calls go through the cast pointer, so the signature must match
   the C library's exactly. The getter returns NULL if no later library defines the name. A new
   interposed function needs a line here, a LOOKUP in resolve_all and its exported wrapper. */
DECLARE_REAL(int, open, const char*, int, ...)
DECLARE_REAL(int, open64, const char*, int, ...)
DECLARE_REAL(int, openat, int, const char*, int, ...)
DECLARE_REAL(int, openat64, int, const char*, int, ...)
DECLARE_REAL(int, __open_2, const char*, int)
DECLARE_REAL(int, __open64_2, const char*, int)
DECLARE_REAL(int, __openat_2, int, const char*, int)
DECLARE_REAL(int, __openat64_2, int, const char*, int)
DECLARE_REAL(int, creat, const char*, mode_t)
DECLARE_REAL(int, creat64, const char*, mode_t)
DECLARE_REAL(FILE*, fopen, const char*, const char*)
DECLARE_REAL(FILE*, fopen64, const char*, const char*)
DECLARE_REAL(FILE*, freopen, const char*, const char*, FILE*)
DECLARE_REAL(int, stat, const char*, struct stat*)
DECLARE_REAL(int, lstat, const char*, struct stat*)
DECLARE_REAL(int, stat64, const char*, struct stat64*)
DECLARE_REAL(int, lstat64, const char*, struct stat64*)
DECLARE_REAL(int, fstatat, int, const char*, struct stat*, int)
DECLARE_REAL(int, fstatat64, int, const char*, struct stat64*, int)
DECLARE_REAL(int, __xstat, int, const char*, struct stat*)
DECLARE_REAL(int, __lxstat, int, const char*, struct stat*)
DECLARE_REAL(int, __xstat64, int, const char*, struct stat64*)
DECLARE_REAL(int, __lxstat64, int, const char*, struct stat64*)
DECLARE_REAL(int, __fxstatat, int, int, const char*, struct stat*, int)
DECLARE_REAL(int, __fxstatat64, int, int, const char*, struct stat64*, int)
DECLARE_REAL(int, statx, int, const char*, int, unsigned int, struct statx*)
DECLARE_REAL(int, access, const char*, int)
DECLARE_REAL(int, faccessat, int, const char*, int, int)
DECLARE_REAL(DIR*, opendir, const char*)
DECLARE_REAL(int, rename, const char*, const char*)
DECLARE_REAL(int, renameat, int, const char*, int, const char*)
DECLARE_REAL(int, renameat2, int, const char*, int, const char*, unsigned int)
DECLARE_REAL(int, unlink, const char*)
DECLARE_REAL(int, unlinkat, int, const char*, int)
DECLARE_REAL(int, rmdir, const char*)
DECLARE_REAL(int, mkdir, const char*, mode_t)
DECLARE_REAL(int, mkdirat, int, const char*, mode_t)
DECLARE_REAL(int, execve, const char*, char* const[], char* const[])
DECLARE_REAL(int, execv, const char*, char* const[])
DECLARE_REAL(int, execvp, const char*, char* const[])
DECLARE_REAL(int, execvpe, const char*, char* const[], char* const[])
DECLARE_REAL(int, execveat, int, const char*, char* const[], char* const[], int)
DECLARE_REAL(int, posix_spawn, pid_t*, const char*, const posix_spawn_file_actions_t*,
             const posix_spawnattr_t*, char* const[], char* const[])
DECLARE_REAL(int, posix_spawnp, pid_t*, const char*, const posix_spawn_file_actions_t*,
             const posix_spawnattr_t*, char* const[], char* const[])
DECLARE_REAL(void*, dlopen, const char*, int)

/* Looked up once at load; a call that arrives before (another library's
 * constructor) looks its own function up then. */
#define RESOLVE(name) get_##name()

#define LOOKUP(name) (void)get_##name()

static void resolve_all(void) {
  /* dlsym is not async-signal-safe. Filling the pointers at load means a later call from a signal
     handler or a vfork child finds its function already cached. */
  LOOKUP(open);
  LOOKUP(open64);
  LOOKUP(openat);
  LOOKUP(openat64);
  LOOKUP(__open_2);
  LOOKUP(__open64_2);
  LOOKUP(__openat_2);
  LOOKUP(__openat64_2);
  LOOKUP(creat);
  LOOKUP(creat64);
  LOOKUP(fopen);
  LOOKUP(fopen64);
  LOOKUP(freopen);
  LOOKUP(stat);
  LOOKUP(lstat);
  LOOKUP(stat64);
  LOOKUP(lstat64);
  LOOKUP(fstatat);
  LOOKUP(fstatat64);
  LOOKUP(__xstat);
  LOOKUP(__lxstat);
  LOOKUP(__xstat64);
  LOOKUP(__lxstat64);
  LOOKUP(__fxstatat);
  LOOKUP(__fxstatat64);
  LOOKUP(statx);
  LOOKUP(access);
  LOOKUP(faccessat);
  LOOKUP(opendir);
  LOOKUP(rename);
  LOOKUP(renameat);
  LOOKUP(renameat2);
  LOOKUP(unlink);
  LOOKUP(unlinkat);
  LOOKUP(rmdir);
  LOOKUP(mkdir);
  LOOKUP(mkdirat);
  LOOKUP(execve);
  LOOKUP(execv);
  LOOKUP(execvp);
  LOOKUP(execvpe);
  LOOKUP(execveat);
  LOOKUP(posix_spawn);
  LOOKUP(posix_spawnp);
  LOOKUP(dlopen);
}

/* The program this process runs, reported once its image is loaded. */
static void report_self(void) {
  /* readlink returns an unterminated path, hence the byte kept back for the NUL. Since report does
     nothing while g_active is 0, the constructor calls this only after switching reporting on. */
  char exe[PATH_MAX];
  ssize_t size = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (size <= 0) return;
  exe[size] = '\0';
  report('P', exe);
}

/* Runs when the library is loaded into a program, so after each successful exec that keeps
   LD_PRELOAD the state is built afresh from the environment. Functions are resolved even when
   VORTAN_TRACE is absent, because the wrappers forward calls either way. errno is put back so that
   loading the tracer leaves no trace in it. */
__attribute__((constructor)) static void vortan_trace_start(void) {
  int saved = errno;
  resolve_all();
  const char* setting = getenv("VORTAN_TRACE");
  /* "<fd>:<owner pid>:<owner fd>:<dev>:<ino>" */
  if (setting != NULL) {
    /* The pointer moves through the text field by field: "1000:4242:7:2049:131" gives descriptor
       1000, owner 4242, owner descriptor 7, device 2049 and inode 131, and the reopen path becomes
       /proc/4242/fd/7. */
    const char* at = setting;
    unsigned long fd = parse_number(&at);
    /* The colon is stepped over before the number is read; without a colon the field is 0 and the
       position stays put. */
    unsigned long owner = (*at == ':') ? (++at, parse_number(&at)) : 0;
    unsigned long owner_fd = (*at == ':') ? (++at, parse_number(&at)) : 0;
    unsigned long dev = (*at == ':') ? (++at, parse_number(&at)) : 0;
    unsigned long ino = (*at == ':') ? (++at, parse_number(&at)) : 0;
    /* Text left over after the last number, or an owner of 0, leaves the tracer off: calls are
       still forwarded but no line is written. */
    if (*at == '\0' && owner != 0) {
      g_fd = (int)fd;
      g_dev = (dev_t)dev;
      g_ino = (ino_t)ino;
      struct line name = {.size = 0};
      put_text(&name, "/proc/");
      put_number(&name, owner);
      put_text(&name, "/fd/");
      put_number(&name, owner_fd);
      name.text[name.size] = '\0';
      memcpy(g_reopen, name.text, name.size + 1);
      /* Set last, once the descriptor, identity and reopen path are in place, because the
         reporting code relies on all of them as soon as this is 1. */
      g_active = 1;
      report_self();
    }
  }
  errno = saved;
}

/* ---- opening ---- */

static mode_t mode_argument(int flags, va_list args) {
  /* A caller passes a mode only when the open can create a file, and reading an argument that was
     not passed is undefined. O_TMPFILE consists of several bits and shares one with O_DIRECTORY,
     so the whole value is compared; a plain directory open must not match. */
  return ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) ? (mode_t)va_arg(args, int)
                                                                      : 0;
}

/* The real call goes first, since the kind of line depends on its result and errno. The mode is
   handed on every time, as 0 when the caller gave none; it has no effect on an open that cannot
   create. */
VT_EXPORT int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  int result = RESOLVE(open)(path, flags, mode);
  report_open(AT_FDCWD, path, flags, result);
  return result;
}

VT_EXPORT int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  int result = RESOLVE(open64)(path, flags, mode);
  report_open(AT_FDCWD, path, flags, result);
  return result;
}

/* The report gets the same dirfd, so a relative path is made absolute against that directory and
   not the current one. */
VT_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  int result = RESOLVE(openat)(dirfd, path, flags, mode);
  report_open(dirfd, path, flags, result);
  return result;
}

VT_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  int result = RESOLVE(openat64)(dirfd, path, flags, mode);
  report_open(dirfd, path, flags, result);
  return result;
}

/* The fortified entries a program built with _FORTIFY_SOURCE calls. */
VT_EXPORT int __open_2(const char* path, int flags) {
  int result = RESOLVE(__open_2)(path, flags);
  report_open(AT_FDCWD, path, flags, result);
  return result;
}

VT_EXPORT int __open64_2(const char* path, int flags) {
  int result = RESOLVE(__open64_2)(path, flags);
  report_open(AT_FDCWD, path, flags, result);
  return result;
}

/* The fortified forms take no mode argument, so there is no variable list to read here. */
VT_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  int result = RESOLVE(__openat_2)(dirfd, path, flags);
  report_open(dirfd, path, flags, result);
  return result;
}

VT_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  int result = RESOLVE(__openat64_2)(dirfd, path, flags);
  report_open(dirfd, path, flags, result);
  return result;
}

/* creat has no flags argument; the equivalent open flags are given to the report, which makes a
   success W and a missing directory M. */
VT_EXPORT int creat(const char* path, mode_t mode) {
  int result = RESOLVE(creat)(path, mode);
  report_open(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, result);
  return result;
}

VT_EXPORT int creat64(const char* path, mode_t mode) {
  int result = RESOLVE(creat64)(path, mode);
  report_open(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, result);
  return result;
}

/* Only what open_kind looks at matters here. "r" becomes a read, while "r+" gives O_RDWR and so W.
   Modes starting with another letter, such as "w" or "a", get O_CREAT and also end as W, so
   truncation and appending need not be told apart. */
static int fopen_flags(const char* mode) {
  if (mode == NULL) return O_RDONLY;
  int plus = strchr(mode, '+') != NULL;
  if (mode[0] == 'r') return plus ? O_RDWR : O_RDONLY;
  return (plus ? O_RDWR : O_WRONLY) | O_CREAT;
}

static void report_fopen(const char* path, const char* mode, FILE* result) {
  if (!g_active) return;
  int saved = errno;
  /* open_kind looks only at the sign of the result, so 0 and -1 stand in for a stream and for
     NULL; no real descriptor number is needed. */
  report_open(AT_FDCWD, path, fopen_flags(mode), result != NULL ? 0 : -1);
  errno = saved;
}

VT_EXPORT FILE* fopen(const char* path, const char* mode) {
  FILE* result = RESOLVE(fopen)(path, mode);
  report_fopen(path, mode, result);
  return result;
}

VT_EXPORT FILE* fopen64(const char* path, const char* mode) {
  FILE* result = RESOLVE(fopen64)(path, mode);
  report_fopen(path, mode, result);
  return result;
}

VT_EXPORT FILE* freopen(const char* path, const char* mode, FILE* stream) {
  FILE* result = RESOLVE(freopen)(path, mode, stream);
  /* With a NULL path freopen changes the mode of the stream's present file, so there is no path to
     report. */
  if (path != NULL) report_fopen(path, mode, result);
  return result;
}

/* ---- probing ---- */

VT_EXPORT int stat(const char* path, struct stat* buf) {
  int result = RESOLVE(stat)(path, buf);
  report_probe(AT_FDCWD, path, result);
  return result;
}

VT_EXPORT int lstat(const char* path, struct stat* buf) {
  int result = RESOLVE(lstat)(path, buf);
  report_probe(AT_FDCWD, path, result);
  return result;
}

VT_EXPORT int stat64(const char* path, struct stat64* buf) {
  int result = RESOLVE(stat64)(path, buf);
  report_probe(AT_FDCWD, path, result);
  return result;
}

VT_EXPORT int lstat64(const char* path, struct stat64* buf) {
  int result = RESOLVE(lstat64)(path, buf);
  report_probe(AT_FDCWD, path, result);
  return result;
}

/* An fstatat on a descriptor alone (AT_EMPTY_PATH with "") probes no path. */
static void report_statat(int dirfd, const char* path, int flags, int result) {
  /* Without this return, put_path_at would turn the empty path into the descriptor's own file and
     report a probe that never took place. A non-empty path still names a file and is reported even
     with the flag set. */
  if ((flags & AT_EMPTY_PATH) != 0 && path != NULL && path[0] == '\0') return;
  report_probe(dirfd, path, result);
}

VT_EXPORT int fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
  int result = RESOLVE(fstatat)(dirfd, path, buf, flags);
  report_statat(dirfd, path, flags, result);
  return result;
}

VT_EXPORT int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) {
  int result = RESOLVE(fstatat64)(dirfd, path, buf, flags);
  report_statat(dirfd, path, flags, result);
  return result;
}

/* The entries programs built against older C libraries call. */
VT_EXPORT int __xstat(int version, const char* path, struct stat* buf) {
  /* If the C library has no __xstat, the call falls back to plain stat, which takes no version.
     RESOLVE has already filled real___xstat when the first branch uses it directly. */
  int result = RESOLVE(__xstat) != NULL ? real___xstat(version, path, buf) : RESOLVE(stat)(path, buf);
  report_probe(AT_FDCWD, path, result);
  return result;
}

VT_EXPORT int __lxstat(int version, const char* path, struct stat* buf) {
  int result = RESOLVE(__lxstat) != NULL ? real___lxstat(version, path, buf) : RESOLVE(lstat)(path, buf);
  report_probe(AT_FDCWD, path, result);
  return result;
}

VT_EXPORT int __xstat64(int version, const char* path, struct stat64* buf) {
  int result = RESOLVE(__xstat64) != NULL ? real___xstat64(version, path, buf) : RESOLVE(stat64)(path, buf);
  report_probe(AT_FDCWD, path, result);
  return result;
}

VT_EXPORT int __lxstat64(int version, const char* path, struct stat64* buf) {
  int result = RESOLVE(__lxstat64) != NULL ? real___lxstat64(version, path, buf) : RESOLVE(lstat64)(path, buf);
  report_probe(AT_FDCWD, path, result);
  return result;
}

VT_EXPORT int __fxstatat(int version, int dirfd, const char* path, struct stat* buf, int flags) {
  /* Same fallback as __xstat, here to fstatat, with dirfd and flags passed on unchanged. */
  int result = RESOLVE(__fxstatat) != NULL ? real___fxstatat(version, dirfd, path, buf, flags)
                                         : RESOLVE(fstatat)(dirfd, path, buf, flags);
  report_statat(dirfd, path, flags, result);
  return result;
}

VT_EXPORT int __fxstatat64(int version, int dirfd, const char* path, struct stat64* buf,
                           int flags) {
  int result = RESOLVE(__fxstatat64) != NULL ? real___fxstatat64(version, dirfd, path, buf, flags)
                                         : RESOLVE(fstatat64)(dirfd, path, buf, flags);
  report_statat(dirfd, path, flags, result);
  return result;
}

VT_EXPORT int statx(int dirfd, const char* path, int flags, unsigned int mask,
                    struct statx* buf) {
  /* statx returns 0 or -1 with errno like the stat calls, so it can share their report, including
     the rule for an empty path. */
  int result = RESOLVE(statx)(dirfd, path, flags, mask, buf);
  report_statat(dirfd, path, flags, result);
  return result;
}

/* An S line means that the access asked for in `mode` was granted, not merely that the file
   exists. */
VT_EXPORT int access(const char* path, int mode) {
  int result = RESOLVE(access)(path, mode);
  report_probe(AT_FDCWD, path, result);
  return result;
}

VT_EXPORT int faccessat(int dirfd, const char* path, int mode, int flags) {
  int result = RESOLVE(faccessat)(dirfd, path, mode, flags);
  report_probe(dirfd, path, result);
  return result;
}

/* Success is a non-NULL pointer here, so report_probe cannot be used; a directory that opens is L,
   and the failures that count as missing are the same two. */
VT_EXPORT DIR* opendir(const char* path) {
  DIR* result = RESOLVE(opendir)(path);
  if (g_active) {
    int saved = errno;
    if (result != NULL)
      report('L', path);
    else if (saved == ENOENT || saved == ENOTDIR)
      report('M', path);
    errno = saved;
  }
  return result;
}

/* ---- changing ---- */

static void report_rename(int from_dir, const char* from, int to_dir, const char* to, int result) {
  /* A successful rename gives two lines, the old path removed and then the new one written.
     Renaming a directory reports only the directory's own two paths, not the files inside it. */
  report_change('D', from_dir, from, result);
  report_change('W', to_dir, to, result);
}

VT_EXPORT int rename(const char* from, const char* to) {
  int result = RESOLVE(rename)(from, to);
  report_rename(AT_FDCWD, from, AT_FDCWD, to, result);
  return result;
}

VT_EXPORT int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  int result = RESOLVE(renameat)(from_dir, from, to_dir, to);
  report_rename(from_dir, from, to_dir, to, result);
  return result;
}

VT_EXPORT int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                        unsigned int flags) {
  int result = RESOLVE(renameat2)(from_dir, from, to_dir, to, flags);
  report_rename(from_dir, from, to_dir, to, result);
  return result;
}

VT_EXPORT int unlink(const char* path) {
  int result = RESOLVE(unlink)(path);
  report_change('D', AT_FDCWD, path, result);
  return result;
}

/* With AT_REMOVEDIR this removes a directory; the line is D in both cases, as for unlink and
   rmdir. */
VT_EXPORT int unlinkat(int dirfd, const char* path, int flags) {
  int result = RESOLVE(unlinkat)(dirfd, path, flags);
  report_change('D', dirfd, path, result);
  return result;
}

VT_EXPORT int rmdir(const char* path) {
  int result = RESOLVE(rmdir)(path);
  report_change('D', AT_FDCWD, path, result);
  return result;
}

VT_EXPORT int mkdir(const char* path, mode_t mode) {
  int result = RESOLVE(mkdir)(path, mode);
  report_change('K', AT_FDCWD, path, result);
  return result;
}

VT_EXPORT int mkdirat(int dirfd, const char* path, mode_t mode) {
  int result = RESOLVE(mkdirat)(dirfd, path, mode);
  report_change('K', dirfd, path, result);
  return result;
}

/* ---- starting programs ----
 * An exec is reported before it happens; if it returns, it failed. A program
 * whose image loads the tracer reports itself ('P'); one that never does
 * (statically linked, set-user-ID, started without LD_PRELOAD) is named by
 * vortan as untraceable. */

VT_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
  report_exec(path, 0);
  int result = RESOLVE(execve)(path, argv, envp);
  report_exec_failed();
  return result;
}

VT_EXPORT int execv(const char* path, char* const argv[]) {
  report_exec(path, 0);
  int result = RESOLVE(execv)(path, argv);
  report_exec_failed();
  return result;
}

VT_EXPORT int execvp(const char* name, char* const argv[]) {
  report_exec(name, 1);
  int result = RESOLVE(execvp)(name, argv);
  report_exec_failed();
  return result;
}

VT_EXPORT int execvpe(const char* name, char* const argv[], char* const envp[]) {
  report_exec(name, 1);
  int result = RESOLVE(execvpe)(name, argv, envp);
  report_exec_failed();
  return result;
}

VT_EXPORT int execveat(int dirfd, const char* path, char* const argv[], char* const envp[],
                       int flags) {
  /* Written out here because report_exec has no dirfd, and a relative path must be resolved
     against it. With an empty path the line names the file the descriptor refers to. */
  if (g_active) {
    int saved = errno;
    struct line out;
    begin(&out, 'X');
    put_path_at(&out, dirfd, path);
    put_char(&out, '\n');
    send_line(&out);
    errno = saved;
  }
  int result = RESOLVE(execveat)(dirfd, path, argv, envp, flags);
  report_exec_failed();
  return result;
}

/* The execl family gathers its arguments on the stack and goes through the
 * interposed vector forms above. */
#define GATHER_ARGS(first, last_named)                               \
  va_list args;                                                      \
  size_t count = 1;                                                  \
  va_start(args, last_named);                                        \
  while (va_arg(args, char*) != NULL) ++count;                       \
  va_end(args);                                                      \
  char* argv[count + 1];                                             \
  argv[0] = (char*)(first);                                          \
  va_start(args, last_named);                                        \
  for (size_t i = 1; i <= count; ++i) argv[i] = va_arg(args, char*); \
  argv[count] = NULL;

VT_EXPORT int execl(const char* path, const char* arg, ...) {
  /* For execl("/bin/ls", "ls", "-l", NULL) the count is 2: it starts at 1 for "ls" and "-l" adds
     one. argv gets three slots, "ls", "-l" and NULL. The array lives on the stack because malloc
     must not be called in a vfork child. The macro leaves args open, so va_end has to follow. */
  GATHER_ARGS(arg, arg)
  va_end(args);
  return execv(path, argv);
}

VT_EXPORT int execlp(const char* name, const char* arg, ...) {
  GATHER_ARGS(arg, arg)
  va_end(args);
  return execvp(name, argv);
}

VT_EXPORT int execle(const char* path, const char* arg, ...) {
  /* The macro's second pass also reads the terminating NULL, which leaves args exactly at the
     environment pointer that follows it; envp must therefore be fetched before va_end. */
  GATHER_ARGS(arg, arg)
  char* const* envp = va_arg(args, char* const*);
  va_end(args);
  return execve(path, argv, envp);
}

VT_EXPORT int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                          const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  /* The caller may pass a NULL pid, but the report needs the child's number, so it is collected in
     a local first. Only a successful spawn is reported. */
  pid_t child = 0;
  int result = RESOLVE(posix_spawn)(&child, path, actions, attr, argv, envp);
  if (result == 0) report_spawn(child, path, 0);
  if (pid != NULL) *pid = child;
  return result;
}

VT_EXPORT int posix_spawnp(pid_t* pid, const char* name, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  /* As posix_spawn, but the name is searched along this process's PATH for the report. */
  pid_t child = 0;
  int result = RESOLVE(posix_spawnp)(&child, name, actions, attr, argv, envp);
  if (result == 0) report_spawn(child, name, 1);
  if (pid != NULL) *pid = child;
  return result;
}

VT_EXPORT void* dlopen(const char* path, int flags) {
  void* result = RESOLVE(dlopen)(path, flags);
  /* A name without a slash is looked up by the dynamic linker in its own search path, so the file
     it picked is not known here and no line is written. A NULL path asks for the main program and
     a failed load has no file to report. */
  if (g_active && path != NULL && result != NULL && strchr(path, '/') != NULL) {
    int saved = errno;
    report('R', path);
    errno = saved;
  }
  return result;
}
