/* The fakes' interpreter line: fake_tool.py, as installed, starts with "#!<this program>", so the
 * kernel runs it as `front <link> <arguments>`. It gives again an answer that fake_tool.py remembered
 * for the same tool, arguments, caller and scenario bytes (see remember() there), and otherwise hands
 * the call to Python unchanged. Python costs tens of milliseconds of CPU a start; a metrics tick calls
 * three fakes, so without this the fakes, not the script, were most of a tick's server cost.
 *
 * A remembered call logs exactly the line fake_tool.py would (the same keys, json.dumps' escaping)
 * and reads standard input as it does. Anything this program is not sure to answer identically,
 * down to an unusual byte in the log, goes to Python before anything was read or written. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char* kPython = "/usr/bin/python3";
static const char* kRealDirs[] = {"/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

static char** g_argv;  /* [0] this program, [1] the link, then the tool's arguments */
static int g_argc;

static void to_python(void) {
  /* The argument vector the kernel builds for "#!/usr/bin/python3". */
  char** args = calloc((size_t)g_argc + 1, sizeof *args);
  if (!args) _exit(127);
  args[0] = (char*)kPython;
  for (int i = 1; i < g_argc; ++i) args[i] = g_argv[i];
  execv(kPython, args);
  _exit(127);
}

/* A growable byte buffer; out of memory ends in Python. */
typedef struct {
  char* p;
  size_t n, cap;
} Buf;

static void put(Buf* b, const void* data, size_t n) {
  if (b->n + n + 1 > b->cap) {
    size_t cap = b->cap ? b->cap : 256;
    while (cap < b->n + n + 1) cap *= 2;
    char* p = realloc(b->p, cap);
    if (!p) to_python();
    b->p = p;
    b->cap = cap;
  }
  memcpy(b->p + b->n, data, n);
  b->n += n;
  b->p[b->n] = 0;
}
static void puts_(Buf* b, const char* s) { put(b, s, strlen(s)); }

static int slurp(const char* path, Buf* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char tmp[8192];
  ssize_t n;
  while ((n = read(fd, tmp, sizeof tmp)) > 0) put(out, tmp, (size_t)n);
  close(fd);
  return n < 0 ? -1 : 0;
}

/* ---- fake_tool.harness_home() ---- */

static int utf8_step(const unsigned char* s, size_t n, uint32_t* cp);

static int valid_utf8(const char* text) {
  size_t n = strlen(text);
  uint32_t cp;
  for (size_t i = 0; i < n;) {
    int len = utf8_step((const unsigned char*)text + i, n - i, &cp);
    if (len < 0) return 0;
    i += (size_t)len;
  }
  return 1;
}

static char* harness_home(void) {
  const char* env = getenv("KAVRIN_FAKE_HOME");
  if (env && *env) return strdup(env);
  pid_t pid = getppid();
  for (int i = 0; i < 16; ++i) {
    if (pid <= 1) return NULL;
    char path[64];
    Buf b = {0};
    snprintf(path, sizeof path, "/proc/%d/environ", (int)pid);
    if (slurp(path, &b) == 0) {
      for (size_t at = 0; at < b.n; at += strlen(b.p + at) + 1)
        if (strncmp(b.p + at, "KAVRIN_FAKE_HOME=", 17) == 0) {
          if (!valid_utf8(b.p + at + 17)) to_python();  /* Python's strict decode fails there */
          return strdup(b.p + at + 17);
        }
    }
    free(b.p);
    b = (Buf){0};
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    if (slurp(path, &b) != 0 || !b.p) return NULL;
    char* rp = strrchr(b.p, ')');
    int parent;
    if (!rp || sscanf(rp + 2, "%*s %d", &parent) != 1) return NULL;
    free(b.p);
    pid = parent;
  }
  return NULL;
}

/* ---- text as Python decodes it, written as json.dumps writes it ---- */

/* The length of the valid UTF-8 sequence at s (at most n bytes), or -(length of the maximal invalid
 * subpart), the unit CPython's decoder hands to its error handler. */
static int utf8_step(const unsigned char* s, size_t n, uint32_t* cp) {
  unsigned char c = s[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1, *cp = c & 0x1F;
  else if (c == 0xE0) need = 2, lo = 0xA0, *cp = c & 0x0F;
  else if (c == 0xED) need = 2, hi = 0x9F, *cp = c & 0x0F;
  else if (c >= 0xE1 && c <= 0xEF) need = 2, *cp = c & 0x0F;
  else if (c == 0xF0) need = 3, lo = 0x90, *cp = c & 0x07;
  else if (c == 0xF4) need = 3, hi = 0x8F, *cp = c & 0x07;
  else if (c >= 0xF1 && c <= 0xF3) need = 3, *cp = c & 0x07;
  else return -1;
  for (int k = 1; k <= need; ++k) {
    if ((size_t)k >= n || s[k] < lo || s[k] > hi) return -k;
    *cp = (*cp << 6) | (s[k] & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  return need + 1;
}

static void put_u(Buf* b, uint32_t u) {
  char tmp[16];
  snprintf(tmp, sizeof tmp, "\\u%04x", (unsigned)u);
  puts_(b, tmp);
}

enum Errors { kReplace, kSurrogateEscape };

/* A JSON string (ensure_ascii) of the bytes as Python decodes them with `errors`. */
static void put_json_string(Buf* b, const char* text, size_t n, enum Errors errors) {
  const unsigned char* s = (const unsigned char*)text;
  puts_(b, "\"");
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    int len = utf8_step(s + i, n - i, &cp);
    if (len < 0) {
      for (int k = 0; k < -len; ++k) {
        if (errors == kSurrogateEscape) put_u(b, 0xDC00 + s[i + k]);
        else if (k == 0) put_u(b, 0xFFFD);
      }
      i += (size_t)-len;
      continue;
    }
    i += (size_t)len;
    switch (cp) {
      case '"': puts_(b, "\\\""); continue;
      case '\\': puts_(b, "\\\\"); continue;
      case '\n': puts_(b, "\\n"); continue;
      case '\r': puts_(b, "\\r"); continue;
      case '\t': puts_(b, "\\t"); continue;
      case '\b': puts_(b, "\\b"); continue;
      case '\f': puts_(b, "\\f"); continue;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      char ch = (char)cp;
      put(b, &ch, 1);
    } else if (cp > 0xFFFF) {
      cp -= 0x10000;
      put_u(b, 0xD800 + (cp >> 10));
      put_u(b, 0xDC00 + (cp & 0x3FF));
    } else {
      put_u(b, cp);
    }
  }
  puts_(b, "\"");
}

/* repr(time.time()): the fewest decimals that read back as the same double, at least one. */
static void put_time(Buf* b) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  double t = (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
  char tmp[64];
  for (int d = 1; d <= 17; ++d) {
    snprintf(tmp, sizeof tmp, "%.*f", d, t);
    if (strtod(tmp, NULL) == t) break;
  }
  puts_(b, tmp);
}

/* ---- fake_tool.read_stdin() ---- */

static int read_stdin(Buf* out) {
  if (isatty(0)) return 0;
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  char tmp[65536];
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    long left = 1000 - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
    if (left <= 0) break;
    struct pollfd p = {0, POLLIN, 0};
    int r = poll(&p, 1, (int)left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p.revents & POLLNVAL)) return -1;  /* Python's OSError: the text is "" */
    if (r == 0) break;
    ssize_t n = read(0, tmp, sizeof tmp);
    if (n < 0) return -1;
    if (n == 0) break;
    put(out, tmp, (size_t)n);
  }
  return 0;
}

/* ---- the remembered answer ---- */

/* FNV-1a 64 over each argument followed by a zero byte, as fake_tool.answer_key() computes it. */
static uint64_t args_hash(void) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 2; i < g_argc; ++i) {
    for (const unsigned char* s = (const unsigned char*)g_argv[i];; ++s) {
      h ^= *s;
      h *= 0x100000001b3ull;
      if (!*s) break;
    }
  }
  return h;
}

/* Reads one "<length>\n<bytes>\n" field (a length of -1 is an absent value: *data stays NULL). */
static int field(const Buf* f, size_t* at, const char** data, long* len) {
  char* end;
  if (*at >= f->n) return -1;
  long n = strtol(f->p + *at, &end, 10);
  if (end == f->p + *at || *end != '\n') return -1;
  *at = (size_t)(end - f->p) + 1;
  *data = NULL;
  *len = n;
  if (n < 0) return 0;
  if ((size_t)n + 1 > f->n - *at || f->p[*at + (size_t)n] != '\n') return -1;
  *data = f->p + *at;
  *at += (size_t)n + 1;
  return 0;
}

static int field_is(const Buf* f, size_t* at, const char* want, long want_len) {
  const char* d;
  long n;
  if (field(f, at, &d, &n) != 0) return 0;
  if (!want) return d == NULL;
  return d && n == want_len && memcmp(d, want, (size_t)n) == 0;
}

static void hand_to_real(const char* tool) {
  char self[PATH_MAX], cand[PATH_MAX], path[PATH_MAX];
  if (!realpath(g_argv[1], self)) self[0] = 0;
  for (size_t i = 0; i < sizeof kRealDirs / sizeof *kRealDirs; ++i) {
    snprintf(path, sizeof path, "%s/%s", kRealDirs[i], tool);
    int resolved = realpath(path, cand) != NULL;
    if ((!resolved || strcmp(cand, self) != 0) && access(path, X_OK) == 0) {
      g_argv[1] = path;
      execv(path, g_argv + 1);
      perror(path);  /* where Python's os.execv raises */
      exit(1);
    }
  }
  fprintf(stderr, "%s: command not found\n", tool);
  exit(127);
}

int main(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  if (argc < 2) to_python();
  const char* slash = strrchr(argv[1], '/');
  const char* tool = slash ? slash + 1 : argv[1];
  char* home = harness_home();
  struct stat st;
  if (!home || stat(home, &st) != 0 || !S_ISDIR(st.st_mode)) to_python();

  char path[PATH_MAX];
  Buf memo = {0};
  snprintf(path, sizeof path, "%s/answers/%s-%u-%016llx", home, tool, (unsigned)getuid(),
           (unsigned long long)args_hash());
  if (slurp(path, &memo) != 0) to_python();
  size_t at = 0;
  char uid[16];
  snprintf(uid, sizeof uid, "%u", (unsigned)getuid());
  if (!field_is(&memo, &at, tool, (long)strlen(tool)) || !field_is(&memo, &at, uid, (long)strlen(uid))) to_python();
  char count[16];
  snprintf(count, sizeof count, "%d", argc - 2);
  if (!field_is(&memo, &at, count, (long)strlen(count))) to_python();
  for (int i = 2; i < argc; ++i)
    if (!field_is(&memo, &at, argv[i], (long)strlen(argv[i]))) to_python();

  /* The scenario as the remembered answer saw it, read under the fakes' lock as Python reads it. */
  umask(0);
  snprintf(path, sizeof path, "%s/.lock", home);
  int lock = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (lock < 0) to_python();
  flock(lock, LOCK_EX);
  Buf scenario = {0};
  snprintf(path, sizeof path, "%s/%s.json", home, tool);
  int have = slurp(path, &scenario) == 0;
  if (!have && errno != ENOENT) to_python();
  int same = field_is(&memo, &at, have ? (scenario.p ? scenario.p : "") : NULL, (long)scenario.n);
  flock(lock, LOCK_UN);
  if (!same) to_python();
  const char *mode, *out, *err, *code_text;
  long mode_n, out_n, err_n, code_n;
  if (field(&memo, &at, &mode, &mode_n) || field(&memo, &at, &code_text, &code_n) || field(&memo, &at, &out, &out_n) ||
      field(&memo, &at, &err, &err_n) || !mode || !code_text || !out || !err)
    to_python();
  int real = mode_n == 4 && memcmp(mode, "real", 4) == 0;
  if (!real && !(mode_n == 6 && memcmp(mode, "answer", 6) == 0)) to_python();

  /* fake_tool.log_call(), after read_stdin(). os.getcwd() failing is Python's own error to make. */
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) to_python();
  Buf in = {0};
  if (read_stdin(&in) != 0) in.n = 0;
  Buf line = {0};
  puts_(&line, "{\"tool\": ");
  put_json_string(&line, tool, strlen(tool), kSurrogateEscape);
  puts_(&line, ", \"argv\": [");
  for (int i = 2; i < argc; ++i) {
    if (i > 2) puts_(&line, ", ");
    put_json_string(&line, argv[i], strlen(argv[i]), kSurrogateEscape);
  }
  puts_(&line, "], \"uid\": ");
  puts_(&line, uid);
  puts_(&line, ", \"sudoUser\": ");
  const char* sudo_user = getenv("SUDO_USER");
  if (sudo_user) put_json_string(&line, sudo_user, strlen(sudo_user), kSurrogateEscape);
  else puts_(&line, "null");
  puts_(&line, ", \"cwd\": ");
  put_json_string(&line, cwd, strlen(cwd), kSurrogateEscape);
  puts_(&line, ", \"stdin\": ");
  put_json_string(&line, in.p ? in.p : "", in.n, kReplace);
  puts_(&line, ", \"time\": ");
  put_time(&line);
  puts_(&line, "}\n");
  snprintf(path, sizeof path, "%s/log.jsonl", home);
  int log = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (log >= 0) {
    if (write(log, line.p, line.n) != (ssize_t)line.n) return 1;
    close(log);
  }

  if (real) hand_to_real(tool);
  flock(lock, LOCK_EX);  /* Python answers holding the lock */
  for (size_t done = 0; done < (size_t)out_n;) {
    ssize_t n = write(1, out + done, (size_t)out_n - done);
    if (n <= 0) return 1;
    done += (size_t)n;
  }
  for (size_t done = 0; done < (size_t)err_n;) {
    ssize_t n = write(2, err + done, (size_t)err_n - done);
    if (n <= 0) return 1;
    done += (size_t)n;
  }
  return (int)(strtol(code_text, NULL, 10) & 0xFF);
}
