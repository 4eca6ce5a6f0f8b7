// Which shell commands the assistant may run on a server without asking.
//
// The model's commands come from a cloud service that reads hostile server text, so the gate
// fails closed: a command runs unasked only when it is a list of plain pipelines whose every
// command, with its arguments, is on the allow list below, with no substitution and no
// redirection other than 2>&1 or into /dev/null. Anything this lexer cannot read, anything that
// hides a command word in quotes, escapes or expansions, and anything that feeds a shell or an
// interpreter is destructive, so "Always this session" never covers it.

export type CommandClass = "read-only" | "confirm" | "destructive";

/** Thrown by the lexer for text it cannot read; the command then counts as destructive. */
class Unparsable extends Error {}

interface Word {
  /** The word with quotes and escapes removed; expansions are kept as written. */
  value: string;
  /** Some part of it was quoted or escaped. */
  quoted: boolean;
  /** It holds an unquoted expansion, glob or brace pattern: its final value is not what is written. */
  dynamic: boolean;
  /** It holds a command or process substitution, or an expansion this gate does not model. */
  substituted: boolean;
  /** It is a process substitution, <(…) or >(…). */
  processSub: boolean;
}

interface Redirect {
  fd: string;
  op: string;
  target: Word | null;
}

interface SimpleCommand {
  words: Word[];
  redirects: Redirect[];
  /** Its standard input is the previous command's output. */
  piped: boolean;
}

interface Lexed {
  commands: SimpleCommand[];
  /** Bodies of command and process substitutions, classified on their own: lexed already, or as
   * text when the body had its own escapes undone (backquotes). */
  subs: (string | Lexed)[];
  /** Subshells, groups, backgrounding or a here-document: never a plain pipeline. */
  compound: boolean;
}

const MAX_DEPTH = 8;

// No look-around: JavaScriptCore runs look-behind patterns without its compiler.
const DESTRUCTIVE_WORDS = /(?:^|[^A-Za-z0-9_])(?:rm|dd|mkfs|shutdown|reboot|halt|poweroff|dropdb|flushall|userdel)(?:[^A-Za-z0-9_]|$)/i;

const SHELLS = new Set(["sh", "bash", "dash", "zsh", "ksh", "mksh", "pdksh", "csh", "tcsh", "fish", "ash", "rbash", "busybox", "source", ".", "su", "sudo", "doas", "runuser"]);
const INTERPRETERS = /^(?:python[0-9.]*|perl[0-9.]*|ruby[0-9.]*|irb|node|nodejs|deno|bun|php[0-9.]*|lua[0-9.]*|luajit|tclsh[0-9.]*|wish|expect|rscript|pwsh|powershell|jshell|groovy|osascript)$/i;
/** Interpreter flags that take the program as the next argument (or glued to the flag). */
const INLINE_CODE = /^-(?:c|e|E|r|p|-eval|-exec|-command|-print)$|^-[a-zA-Z]*[ceE]$/;

const isShell = (name: string) => SHELLS.has(name);
const isInterpreter = (name: string) => INTERPRETERS.test(name);
const baseName = (v: string) => {
  const slash = v.lastIndexOf("/");
  return slash < 0 ? v : v.slice(slash + 1);
};

// ---------------------------------------------------------------------------------------------
// Lexer: words, operators and redirections of one command text, with the bodies of its
// substitutions. It follows the shell's quoting rules closely enough to find every command word.

const isSpace = (c: string) => c === " " || c === "\t";
const isOperatorStart = (c: string) => c === "|" || c === "&" || c === ";" || c === "<" || c === ">" || c === "(" || c === ")" || c === "\n";
const NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
/** Characters that end a run of plain word text, outside quotes and inside double quotes. */
const specials = (chars: string) => {
  const table = new Uint8Array(128);
  for (const c of chars) table[c.charCodeAt(0)] = 1;
  return table;
};
const WORD_SPECIAL = specials(" \t\n\r\v\f|&;<>()\\'\"$`*?[{");
const QUOTED_SPECIAL = specials('"\\$`');
const isSpecial = (code: number, table: Uint8Array) => code < 128 && table[code] === 1;
const REDIRECT_OP = /&>>|<<<|<<-|&>|>>|<<|<&|>&|<>|>\||<|>/y;
// Sticky patterns, matched at a position of the whole text without cutting it.
const BRACE = /\{[^\s{}]*(?:,|\.\.)[^\s{}]*\}/y;
const VARIABLE = /[A-Za-z_][A-Za-z0-9_]*|[0-9?$#@*!-]/y;

class Lexer {
  private i = 0;
  readonly subs: (string | Lexed)[] = [];
  compound = false;
  private pendingHeredocs: { delim: string; stripTabs: boolean }[] = [];

  constructor(
    private readonly s: string,
    private readonly depth = 0,
  ) {}

  /** Reads commands up to the end, or up to the ")" that closes a substitution when nested. */
  lex(nested: boolean): { commands: SimpleCommand[]; end: number } {
    const s = this.s;
    const commands: SimpleCommand[] = [];
    let cur: SimpleCommand = { words: [], redirects: [], piped: false };
    let depth = 0;
    const flush = (piped: boolean) => {
      if (cur.words.length || cur.redirects.length) commands.push(cur);
      else if (piped || cur.piped) throw new Unparsable("empty pipeline stage");
      cur = { words: [], redirects: [], piped };
    };
    while (this.i < s.length) {
      const c = s[this.i]!;
      if (isSpace(c)) {
        this.i++;
        continue;
      }
      if (c === "\\" && s[this.i + 1] === "\n") {
        this.i += 2;
        continue;
      }
      if (c === "#") {
        while (this.i < s.length && s[this.i] !== "\n") this.i++;
        continue;
      }
      if (c === "\n") {
        this.i++;
        this.readHeredocBodies();
        if (cur.piped && !cur.words.length && !cur.redirects.length) continue; // "a |\n b" goes on
        flush(false);
        continue;
      }
      if (c === ")") {
        if (nested && depth === 0) {
          flush(false);
          this.i++;
          return { commands, end: this.i };
        }
        if (depth === 0) throw new Unparsable("unbalanced )");
        depth--;
        this.compound = true;
        this.i++;
        flush(false);
        continue;
      }
      if (c === "(") {
        depth++;
        this.compound = true;
        this.i++;
        flush(false);
        continue;
      }
      if (c === "|" || c === "&" || c === ";") {
        const n = s[this.i + 1];
        if (c === "&" && n === ">") {
          this.readRedirect("");
          cur.redirects.push(this.lastRedirect!);
          continue;
        }
        if ((c === "|" || c === "&") && n === c) {
          this.i += 2;
          flush(false);
        } else if (c === "|" && n === "&") {
          this.i += 2;
          flush(true);
        } else if (c === "|") {
          this.i++;
          flush(true);
        } else if (c === ";" && n === ";") {
          throw new Unparsable("case syntax");
        } else {
          if (c === "&") this.compound = true;
          this.i++;
          flush(false);
        }
        continue;
      }
      if (c === "<" || c === ">") {
        if (s[this.i + 1] === "(") {
          cur.words.push(this.readWord());
          continue;
        }
        this.readRedirect("");
        cur.redirects.push(this.lastRedirect!);
        continue;
      }
      const word = this.readWord();
      // A word of digits (or {name}) right before < or > is the redirection's descriptor.
      const next = s[this.i];
      if ((next === "<" || next === ">") && s[this.i + 1] !== "(" && !word.quoted && (/^\d+$/.test(word.value) || /^\{[A-Za-z_]\w*\}$/.test(word.value))) {
        this.readRedirect(word.value);
        cur.redirects.push(this.lastRedirect!);
        continue;
      }
      cur.words.push(word);
    }
    if (nested) throw new Unparsable("unclosed substitution");
    if (depth !== 0) throw new Unparsable("unclosed (");
    if (this.pendingHeredocs.length) throw new Unparsable("unfinished here-document");
    if (cur.piped && !cur.words.length && !cur.redirects.length) throw new Unparsable("pipe at the end");
    flush(false);
    return { commands, end: this.i };
  }

  private lastRedirect: Redirect | null = null;

  private readRedirect(fd: string) {
    const s = this.s;
    REDIRECT_OP.lastIndex = this.i;
    const op = REDIRECT_OP.exec(s)![0];
    this.i += op.length;
    while (this.i < s.length && isSpace(s[this.i]!)) this.i++;
    const t = s[this.i];
    if (t === undefined) throw new Unparsable("redirection without a target");
    if (t === "<" || t === ">" ? s[this.i + 1] !== "(" : isOperatorStart(t)) throw new Unparsable("redirection without a target");
    const target = this.readWord();
    if (op === "<<" || op === "<<-") {
      if (target.substituted) throw new Unparsable("here-document delimiter with a substitution");
      this.pendingHeredocs.push({ delim: target.value, stripTabs: op === "<<-" });
      this.compound = true;
    }
    this.lastRedirect = { fd, op, target };
  }

  private readHeredocBodies() {
    const s = this.s;
    for (const doc of this.pendingHeredocs) {
      for (;;) {
        if (this.i >= s.length) throw new Unparsable("unterminated here-document");
        let nl = s.indexOf("\n", this.i);
        if (nl < 0) nl = s.length;
        let line = s.slice(this.i, nl);
        this.i = Math.min(nl + 1, s.length);
        if (doc.stripTabs) line = line.replace(/^\t+/, "");
        if (line === doc.delim) break;
        if (nl >= s.length) throw new Unparsable("unterminated here-document");
      }
    }
    this.pendingHeredocs = [];
  }

  /** Reads one word: quotes, escapes, expansions and substitutions, up to an unquoted break. */
  private readWord(): Word {
    const s = this.s;
    const w: Word = { value: "", quoted: false, dynamic: false, substituted: false, processSub: false };
    const start = this.i;
    while (this.i < s.length) {
      const c = s[this.i]!;
      // A carriage return is part of a word, as the shell reads it.
      if (isSpace(c) || c === "\n") break;
      if ((c === "<" || c === ">") && s[this.i + 1] === "(") {
        if (this.i !== start) break;
        this.i += 2;
        const body = this.nestedBody();
        // >(…) reads what the command writes: its first command is fed like a pipe's.
        if (c === ">" && body.commands[0]) body.commands[0].piped = true;
        this.subs.push(body);
        w.substituted = true;
        w.processSub = true;
        w.value += `${c}(…)`;
        continue;
      }
      if (isOperatorStart(c)) break;
      if (c === "\\") {
        if (this.i + 1 >= s.length) throw new Unparsable("trailing backslash");
        w.quoted = true;
        if (s[this.i + 1] !== "\n") w.value += s[this.i + 1];
        this.i += 2;
        continue;
      }
      if (c === "'") {
        const end = s.indexOf("'", this.i + 1);
        if (end < 0) throw new Unparsable("unclosed '");
        w.value += s.slice(this.i + 1, end);
        w.quoted = true;
        this.i = end + 1;
        continue;
      }
      if (c === "$" && s[this.i + 1] === "'") {
        // ANSI-C quoting decodes escapes: whatever it spells is hidden from a reader.
        let j = this.i + 2;
        while (j < s.length && s[j] !== "'") j += s[j] === "\\" ? 2 : 1;
        if (j >= s.length) throw new Unparsable("unclosed $'");
        w.value += s.slice(this.i + 2, j);
        w.quoted = true;
        w.dynamic = true;
        this.i = j + 1;
        continue;
      }
      if (c === '"' || (c === "$" && s[this.i + 1] === '"')) {
        this.i += c === "$" ? 2 : 1;
        w.quoted = true;
        this.readDoubleQuoted(w);
        continue;
      }
      if (this.readExpansion(w, c)) continue;
      if (c === "*" || c === "?" || c === "[") w.dynamic = true;
      if (c === "{") {
        BRACE.lastIndex = this.i;
        if (BRACE.test(s)) w.dynamic = true;
      }
      // A run of characters with no meaning to the shell is taken at once.
      let end = this.i + 1;
      while (end < s.length && !isSpecial(s.charCodeAt(end), WORD_SPECIAL)) end++;
      w.value += s.slice(this.i, end);
      this.i = end;
    }
    return w;
  }

  /** $…, ${…}, $(…) and `…`, the same inside and outside double quotes. */
  private readExpansion(w: Word, c: string): boolean {
    if (c === "$") this.readDollar(w);
    else if (c === "`") this.readBackquote(w);
    else return false;
    return true;
  }

  private readDoubleQuoted(w: Word) {
    const s = this.s;
    while (this.i < s.length) {
      const c = s[this.i]!;
      if (c === '"') {
        this.i++;
        return;
      }
      if (c === "\\") {
        const n = s[this.i + 1];
        if (n === undefined) break;
        if (n === "$" || n === "`" || n === '"' || n === "\\") w.value += n;
        else if (n !== "\n") w.value += c + n;
        this.i += 2;
        continue;
      }
      if (this.readExpansion(w, c)) continue;
      let end = this.i + 1;
      while (end < s.length && !isSpecial(s.charCodeAt(end), QUOTED_SPECIAL)) end++;
      w.value += s.slice(this.i, end);
      this.i = end;
    }
    throw new Unparsable('unclosed "');
  }

  private readDollar(w: Word) {
    const s = this.s;
    const n = s[this.i + 1];
    if (n === "(") {
      if (s[this.i + 2] === "(") {
        // Arithmetic can assign and index arrays; treat it as a substitution of unknown text.
        let j = this.i + 3;
        let depth = 2;
        while (j < s.length && depth > 0) {
          if (s[j] === "(") depth++;
          else if (s[j] === ")") depth--;
          j++;
        }
        if (depth > 0) throw new Unparsable("unclosed $((");
        if (/[`]|\$\(/.test(s.slice(this.i + 3, j - 2))) throw new Unparsable("substitution inside $((…))");
        this.i = j;
      } else {
        this.i += 2;
        this.subs.push(this.nestedBody());
      }
      w.substituted = true;
      w.dynamic = true;
      w.value += "$(…)";
      return;
    }
    if (n === "{") {
      let j = this.i + 2;
      let depth = 1;
      while (j < s.length && depth > 0) {
        if (s[j] === "\\") j++;
        else if (s[j] === "{") depth++;
        else if (s[j] === "}") depth--;
        j++;
      }
      if (depth > 0) throw new Unparsable("unclosed ${");
      const inner = s.slice(this.i + 2, j - 1);
      if (/[`]|\$\(/.test(inner)) throw new Unparsable("substitution inside ${…}");
      // ${NAME} reads a variable; any operator (${X:=v}, ${!X}, ${X/a/b}) may assign or rewrite.
      if (!NAME.test(inner) && !/^[0-9?$#@*!-]$/.test(inner)) w.substituted = true;
      w.dynamic = true;
      w.value += s.slice(this.i, j);
      this.i = j;
      return;
    }
    VARIABLE.lastIndex = this.i + 1;
    const m = VARIABLE.exec(s);
    if (m) {
      w.dynamic = true;
      w.value += "$" + m[0];
      this.i += 1 + m[0].length;
      return;
    }
    w.value += "$";
    this.i++;
  }

  private readBackquote(w: Word) {
    const s = this.s;
    let j = this.i + 1;
    let body = "";
    while (j < s.length && s[j] !== "`") {
      if (s[j] === "\\" && j + 1 < s.length) {
        const n = s[j + 1]!;
        body += n === "`" || n === "\\" || n === "$" ? n : "\\" + n;
        j += 2;
        continue;
      }
      body += s[j];
      j++;
    }
    if (j >= s.length) throw new Unparsable("unclosed `");
    this.subs.push(body);
    w.substituted = true;
    w.dynamic = true;
    w.value += "`…`";
    this.i = j + 1;
  }

  /** A $(…) or <(…) body, lexed up to its ")"; the position ends after it. */
  private nestedBody(): Lexed {
    if (this.depth >= MAX_DEPTH) throw new Unparsable("substitutions nested too deep");
    const inner = new Lexer(this.s, this.depth + 1);
    inner.i = this.i;
    const { commands, end } = inner.lex(true);
    if (inner.compound) this.compound = true;
    this.i = end;
    return { commands, subs: inner.subs, compound: inner.compound };
  }
}

function lexCommand(text: string): Lexed {
  const lexer = new Lexer(text);
  const { commands } = lexer.lex(false);
  return { commands, subs: lexer.subs, compound: lexer.compound };
}

// ---------------------------------------------------------------------------------------------
// Wrappers: commands that run the rest of their arguments as another command.

/** Tables are read as maps: "constructor" or "toString" are command names, not an object's methods. */
const lookup = <T>(table: Record<string, T>) => {
  const map = new Map(Object.entries(table));
  return (key: string): T | undefined => map.get(key);
};

/** Per wrapper, its short options that take an argument (the argument may be glued on). */
const WRAPPERS: Record<string, { argOpts: string; longArgOpts?: string[]; skipFirst?: boolean }> = {
  sudo: { argOpts: "ugCDhpUrtTgc", longArgOpts: ["--user", "--group", "--close-from", "--chdir", "--host", "--prompt", "--other-user", "--role", "--type", "--command-timeout"] },
  doas: { argOpts: "uC" },
  env: { argOpts: "uCS", longArgOpts: ["--unset", "--chdir", "--split-string"] },
  nohup: { argOpts: "" },
  nice: { argOpts: "n", longArgOpts: ["--adjustment"] },
  ionice: { argOpts: "cnp", longArgOpts: ["--class", "--classdata", "--pid"] },
  time: { argOpts: "fo", longArgOpts: ["--format", "--output"] },
  timeout: { argOpts: "sk", longArgOpts: ["--signal", "--kill-after"], skipFirst: true },
  stdbuf: { argOpts: "ioe", longArgOpts: ["--input", "--output", "--error"] },
  setsid: { argOpts: "" },
  command: { argOpts: "" },
  builtin: { argOpts: "" },
  exec: { argOpts: "a" },
  chroot: { argOpts: "", longArgOpts: ["--userspec", "--groups"], skipFirst: true },
  xargs: { argOpts: "aEeIiLlnPsd", longArgOpts: ["--arg-file", "--eof", "--replace", "--max-lines", "--max-args", "--max-procs", "--max-chars", "--delimiter", "--process-slot-var"] },
  watch: { argOpts: "nd", longArgOpts: ["--interval", "--differences"] },
  flock: { argOpts: "wEc", longArgOpts: ["--timeout", "--conflict-exit-code", "--command"], skipFirst: true },
  strace: { argOpts: "eopsSuEa" },
  ltrace: { argOpts: "eopsSuEa" },
  taskset: { argOpts: "", skipFirst: true },
  unbuffer: { argOpts: "" },
  script: { argOpts: "cEIOBT", longArgOpts: ["--command"] },
};

/** Reserved words after which the next word is a command word again. */
const RESERVED = new Set(["{", "}", "!", "if", "then", "else", "elif", "fi", "do", "done", "while", "until", "coproc"]);

const wrapper = lookup(WRAPPERS);

// Not frozen: JavaScriptCore iterates a frozen array on its slow path (the gate ran twice as long).
const ONLY_HEAD: readonly number[] = [0];

/**
 * The command words of a simple command: its head and, through each wrapper, the command the
 * wrapper runs. Returns the index of each command word in `words`.
 */
function commandWordIndexes(words: Word[]): readonly number[] {
  const first = words[0]!.value;
  if (!RESERVED.has(first) && !wrapper(baseName(first))) return ONLY_HEAD;
  const heads: number[] = [];
  let i = 0;
  while (i < words.length) {
    heads.push(i);
    if (RESERVED.has(words[i]!.value) && !words[i]!.quoted) {
      i++;
      continue;
    }
    const name = baseName(words[i]!.value);
    const spec = wrapper(name);
    if (!spec || words[i]!.quoted || words[i]!.dynamic) break;
    i++;
    let skippedFirst = !spec.skipFirst;
    while (i < words.length) {
      const v = words[i]!.value;
      if (name === "env" && /^[A-Za-z_]\w*=/.test(v)) {
        i++;
        continue;
      }
      if (v === "--") {
        i++;
        break;
      }
      if (v.startsWith("--")) {
        const eq = v.indexOf("=");
        const opt = eq < 0 ? v : v.slice(0, eq);
        i += eq < 0 && spec.longArgOpts?.includes(opt) ? 2 : 1;
        continue;
      }
      if (v.startsWith("-") && v.length > 1) {
        let takesNext = false;
        for (let k = 1; k < v.length; k++) {
          if (spec.argOpts.includes(v[k]!)) {
            takesNext = k === v.length - 1;
            break;
          }
        }
        i += takesNext ? 2 : 1;
        continue;
      }
      if (!skippedFirst) {
        skippedFirst = true;
        i++;
        continue;
      }
      break;
    }
  }
  return heads.filter((h) => h < words.length);
}

// ---------------------------------------------------------------------------------------------
// The allow list with its argument rules. Each rule sees the words after the head.

type Rule = (args: Word[]) => boolean;

const any: Rule = () => true;
const noArgs: Rule = (a) => a.length === 0;
/** Options must be literal text when they can change what a command does. */
const literal = (a: Word[]) => a.every((w) => !w.dynamic);

/** Short option clusters and long options, with the short options that take an argument. */
function options(args: Word[], argOpts: string, longArgOpts: string[] = []): { shorts: string[]; longs: string[]; operands: Word[] } {
  const shorts: string[] = [];
  const longs: string[] = [];
  const operands: Word[] = [];
  let endOfOptions = false;
  for (let i = 0; i < args.length; i++) {
    const v = args[i]!.value;
    if (endOfOptions || v === "-" || !v.startsWith("-")) {
      operands.push(args[i]!);
      continue;
    }
    if (v === "--") {
      endOfOptions = true;
      continue;
    }
    if (v.startsWith("--")) {
      const eq = v.indexOf("=");
      const opt = eq < 0 ? v : v.slice(0, eq);
      longs.push(opt);
      if (eq < 0 && longArgOpts.includes(opt)) i++;
      continue;
    }
    for (let k = 1; k < v.length; k++) {
      shorts.push(v[k]!);
      if (argOpts.includes(v[k]!)) {
        if (k === v.length - 1) i++;
        break;
      }
    }
  }
  return { shorts, longs, operands };
}

/** GNU tools take any unambiguous abbreviation of a long option ("--out" for "--output"). */
const longPrefix = (longs: string[], banned: string[]) => {
  for (const l of longs) for (const b of banned) if (l === b || (l.length >= 3 && b.startsWith(l))) return true;
  return false;
};

const findRule: Rule = (a) =>
  literal(a) && !a.some((w) => /^-(?:exec|execdir|ok|okdir|delete|fprint|fprint0|fprintf|fls)$/.test(w.value));

const sortRule: Rule = (a) => {
  if (!literal(a)) return false;
  const o = options(a, "ktST", ["--key", "--field-separator", "--buffer-size", "--temporary-directory", "--parallel", "--batch-size", "--files0-from", "--random-source"]);
  return !o.shorts.includes("o") && !longPrefix(o.longs, ["--output", "--compress-program"]);
};

const uniqRule: Rule = (a) => {
  if (!literal(a)) return false;
  const o = options(a, "fsw", ["--skip-fields", "--skip-chars", "--check-chars", "--all-repeated", "--group"]);
  return o.operands.length <= 1;
};

const treeRule: Rule = (a) => {
  if (!literal(a)) return false;
  const o = options(a, "LPIHTo", ["--filelimit", "--timefmt", "--charset", "--sort", "--fromfile", "--infile"]);
  // -R reruns tree in every folder writing 00Tree.html; -o writes the listing to a file.
  return !o.shorts.includes("o") && !o.shorts.includes("R") && !longPrefix(o.longs, ["--output"]);
};

const rgRule: Rule = (a) => {
  if (!literal(a)) return false;
  const o = options(a, "ABCefgmtTjMEr", ["--after-context", "--before-context", "--context", "--regexp", "--file", "--glob", "--iglob", "--max-count", "--type", "--type-not", "--threads", "--max-columns", "--encoding", "--replace", "--type-add", "--max-depth", "--sort", "--sortr", "--pre-glob", "--color", "--colors", "--path-separator", "--engine", "--max-filesize"]);
  return !o.longs.includes("--pre");
};

const fileRule: Rule = (a) => {
  const o = options(a, "emfFP", ["--magic-file", "--files-from", "--separator", "--exclude", "--exclude-quiet", "--parameter"]);
  return !o.shorts.includes("C") && !longPrefix(o.longs, ["--compile"]);
};

const ssRule: Rule = (a) => {
  if (!literal(a)) return false;
  const o = options(a, "fAFND", ["--family", "--query", "--filter", "--net", "--diag"]);
  return !o.shorts.includes("K") && !o.shorts.includes("D") && !longPrefix(o.longs, ["--kill", "--diag"]);
};

const hostnameRule: Rule = (a) =>
  literal(a) &&
  a.every((w) => /^-(?:[fsdiIAay]+|-fqdn|-long|-short|-domain|-ip-address|-all-ip-addresses|-all-fqdns|-alias|-nis|-yp)$/.test(w.value));

const dateRule: Rule = (a) => {
  if (!literal(a)) return false;
  const o = options(a, "dfrI", ["--date", "--file", "--reference", "--iso-8601"]);
  if (o.shorts.includes("s") || longPrefix(o.longs, ["--set"])) return false;
  // An operand without "+" sets the clock (MMDDhhmm…).
  return o.operands.every((w) => w.value.startsWith("+"));
};

const JOURNAL_CHANGES = ["--vacuum-size", "--vacuum-time", "--vacuum-files", "--rotate", "--flush", "--sync", "--relinquish-var", "--smart-relinquish-var", "--setup-keys", "--update-catalog"];
const journalctlRule: Rule = (a) => {
  if (!literal(a)) return false;
  const o = options(a, "uDMnopbtSUkgIFi", []);
  return !o.longs.some((l) => l.startsWith("--vac")) && !longPrefix(o.longs, JOURNAL_CHANGES);
};

const IP_OBJECTS = ["address", "link", "route", "neighbour", "neighbor", "rule", "maddress", "netconf", "tunnel", "tuntap", "token", "mroute", "monitor"];
const ipRule: Rule = (a) => {
  if (!literal(a)) return false;
  let i = 0;
  while (i < a.length && a[i]!.value.startsWith("-")) {
    if (/^-(?:n|netns|b|batch|rc|rcvbuf|l|loops)$/.test(a[i]!.value)) return false;
    i++;
  }
  if (i >= a.length) return true;
  const obj = a[i]!.value;
  if (obj === "monitor" || !IP_OBJECTS.some((o) => o.startsWith(obj))) return false;
  const rest = a.slice(i + 1);
  if (rest.length === 0) return true;
  return ["show", "list", "ls", "lst", "sh", "get"].includes(rest[0]!.value);
};

const systemctlRule: Rule = (a) => {
  if (!literal(a)) return false;
  const verbs = ["status", "show", "cat", "list-units", "list-unit-files", "is-active", "is-enabled", "is-failed", "list-timers", "list-sockets", "list-dependencies"];
  for (let i = 0; i < a.length; i++) {
    const v = a[i]!.value;
    if (v === "--failed") continue;
    if (v === "-H" || v === "-M" || v.startsWith("--host") || v.startsWith("--machine")) return false;
    if (/^-(?:t|p|o|n|s)$/.test(v)) {
      i++;
      continue;
    }
    if (v.startsWith("-")) continue;
    return verbs.includes(v);
  }
  return a.some((w) => w.value === "--failed");
};

const dockerRule: Rule = (a) => {
  if (!literal(a) || a.length === 0) return false;
  const verb = a[0]!.value;
  if (["ps", "logs", "inspect", "images"].includes(verb)) return true;
  if (verb === "compose") return composeRule(a.slice(1));
  if (verb === "container" || verb === "image") return ["ls", "list", "ps", "logs", "inspect"].includes(a[1]?.value ?? "");
  return false;
};

const composeRule: Rule = (a) => {
  if (!literal(a)) return false;
  for (let i = 0; i < a.length; i++) {
    const v = a[i]!.value;
    if (/^(?:-f|--file|-p|--project-name|--project-directory|--env-file|--profile)$/.test(v)) {
      i++;
      continue;
    }
    if (v.startsWith("-")) continue;
    return v === "ps" || v === "ls" || v === "config" || v === "images";
  }
  return false;
};

/** nginx -t or -T on the installed configuration only: testing another file (-c, -p, -g) loads its
 * modules, which runs their code. */
const nginxRule: Rule = (a) => literal(a) && a.length > 0 && a.every((w) => /^-[tTq]+$/.test(w.value)) && a.some((w) => /[tT]/.test(w.value));

const noOutputFile: Rule = (a) => !longPrefix(options(a, "").longs, ["--output"]);
const GIT_SUBCOMMANDS: Record<string, Rule> = {
  status: any,
  log: noOutputFile,
  diff: noOutputFile,
  show: noOutputFile,
  "rev-parse": any,
  "ls-files": any,
  branch: (a) => {
    const listing = a.some((w) => w.value === "-l" || w.value === "--list");
    return a.every((w) =>
      w.value.startsWith("-")
        ? /^-(?:a|r|v|vv|l|-list|-all|-remotes|-show-current|-verbose|-no-color|-color)$/.test(w.value)
        : listing,
    );
  },
  remote: (a) => {
    if (a.length === 0) return true;
    if (a.length === 1) return a[0]!.value === "-v" || a[0]!.value === "--verbose";
    return (a[0]!.value === "show" || a[0]!.value === "get-url") && a.slice(1).every((w) => !w.value.startsWith("-") || w.value === "-n" || w.value === "--all" || w.value === "--push");
  },
};

const gitSubcommand = lookup(GIT_SUBCOMMANDS);

const gitRule: Rule = (a) => {
  if (!literal(a)) return false;
  let i = 0;
  // Global options: only -C, --no-pager and -P; -c sets config such as core.pager or core.fsmonitor.
  while (i < a.length && a[i]!.value.startsWith("-")) {
    const v = a[i]!.value;
    if (v === "-C") i += 2;
    else if (v === "--no-pager" || v === "-P") i++;
    else return false;
  }
  const sub = a[i]?.value;
  const rule = sub !== undefined ? gitSubcommand(sub) : undefined;
  return !!rule && rule(a.slice(i + 1));
};

const aptRule: Rule = (a) => a[0]?.value === "list" && a.slice(1).every((w) => !w.dynamic);
const aptCacheRule: Rule = (a) => {
  const verb = a.find((w) => !w.value.startsWith("-"));
  return literal(a) && !!verb && ["policy", "show", "search", "depends", "rdepends", "madison", "showpkg", "showsrc", "stats", "pkgnames", "unmet", "list"].includes(verb.value);
};

/** sed only as a line-range printer: sed -n '10,20p' [file…]. Any other script may write or run. */
const sedRule: Rule = (a) => {
  if (!literal(a)) return false;
  let quiet = false;
  let script: string | null = null;
  for (const w of a) {
    const v = w.value;
    if (v === "-n" || v === "--quiet" || v === "--silent") quiet = true;
    else if (v === "-s" || v === "-E" || v === "-r" || v === "-u" || v === "-z") continue;
    else if (v.startsWith("-")) return false;
    else if (script === null) script = v;
  }
  return quiet && script !== null && /^(?:\d+|\$)(?:,(?:\d+|\$))?p$/.test(script);
};

const ALLOWED: Record<string, Rule> = {
  ls: any, ll: any, pwd: any, whoami: noArgs, id: any, uname: any, hostname: hostnameRule, date: dateRule,
  uptime: any, df: any, du: any, free: any, cat: any, head: any, tail: any, wc: any, file: fileRule, stat: any,
  find: findRule, grep: any, egrep: any, fgrep: any, rg: rgRule, ps: any, ss: ssRule, netstat: any, ip: ipRule,
  which: any, type: any, echo: any, printf: any, printenv: any, lsb_release: any, "dpkg-query": any,
  apt: aptRule, "apt-cache": aptCacheRule, systemctl: systemctlRule, journalctl: journalctlRule,
  docker: dockerRule, "docker-compose": composeRule, nginx: nginxRule, git: gitRule, true: any, false: any,
  lsblk: any, lscpu: any, nproc: any, getent: any, groups: any, last: any, w: any, who: any, tree: treeRule,
  realpath: any, readlink: any, dirname: any, basename: any, cut: any, sort: sortRule, uniq: uniqRule, tr: any,
  column: any, jq: any, sed: sedRule,
};

const allowed = lookup(ALLOWED);

/** Heads run from the PATH or the system folders only: ./ls could be anything. */
const SYSTEM_DIRS = /^(?:\/usr)?\/s?bin\//;

// ---------------------------------------------------------------------------------------------
// Classification.

const worse = (a: CommandClass, b: CommandClass): CommandClass =>
  a === "destructive" || b === "destructive" ? "destructive" : a === "confirm" || b === "confirm" ? "confirm" : "read-only";

const ASSIGNMENT = /^[A-Za-z_][A-Za-z0-9_]*(?:\[[^\]]*\])?\+?=/;

function classifySimple(cmd: SimpleCommand, depth: number): CommandClass {
  let result: CommandClass = "read-only";
  let words = cmd.words;
  // Leading assignments (LD_PRELOAD=…, PAGER=…) change what the command does.
  let firstWord = 0;
  while (firstWord < words.length && !words[firstWord]!.quoted && words[firstWord]!.value.includes("=") && ASSIGNMENT.test(words[firstWord]!.value)) firstWord++;
  if (firstWord > 0) {
    result = "confirm";
    words = words.slice(firstWord);
  }

  for (const r of cmd.redirects) {
    const t = r.target;
    const dupToOut = r.op === ">&" && r.fd === "2" && t?.value === "1" && !t.quoted;
    const intoNull = (r.op === ">" || r.op === ">>" || r.op === "&>" || r.op === "&>>" || r.op === ">|") && (r.fd === "" || r.fd === "1" || r.fd === "2") && t?.value === "/dev/null" && !t.quoted && !t.dynamic;
    if (!dupToOut && !intoNull) result = "confirm";
  }
  if (words.length === 0) return worse(result, "confirm");
  for (const w of words) if (w.substituted) result = "confirm";
  for (const r of cmd.redirects) if (r.target?.substituted) result = "confirm";

  const heads = commandWordIndexes(words);
  for (const h of heads) {
    const w = words[h]!;
    if (w.quoted || w.dynamic || w.substituted) return "destructive";
  }
  const headIndex = heads[heads.length - 1]!;
  const head = words[headIndex]!.value;
  const name = baseName(head);
  const args = words.slice(headIndex + 1);
  if (heads.length > 1) result = "confirm"; // sudo, env, xargs, timeout … are never read-only

  // Allowed heads are none of the commands that run text (shells, interpreters, watch, awk …).
  const rule = allowed(name);
  const runsText = !rule && (isShell(name) || isInterpreter(name) || name === "eval");
  if (runsText) {
    if (name === "eval") return "destructive";
    if (cmd.piped) return "destructive";
    if (cmd.redirects.some((r) => r.op.startsWith("<") && r.op !== "<&")) return "destructive";
    if (args.some((w) => w.processSub)) return "destructive";
    if (isInterpreter(name) && args.some((w) => INLINE_CODE.test(w.value))) return "destructive";
    if (isShell(name)) {
      const c = args.findIndex((w) => /^-[a-zA-Z]*c[a-zA-Z]*$/.test(w.value) || w.value === "--command");
      if (c >= 0) {
        const script = args[c + 1];
        if (!script || script.dynamic) return "destructive";
        if (classifyAt(script.value, depth + 1) === "destructive") return "destructive";
      }
      // su or sudo with no command left start a shell that reads standard input.
      if ((name === "su" || name === "sudo" || name === "doas" || name === "runuser") && cmd.piped) return "destructive";
    }
    result = "confirm";
  }
  if (!rule && (name === "watch" || name === "script" || name === "flock")) {
    const text = args.filter((w) => !w.value.startsWith("-")).map((w) => w.value).join(" ");
    if (classifyAt(text, depth + 1) === "destructive") return "destructive";
  }
  // find -exec and friends run their next word as a command.
  if (name === "find") {
    for (let i = 0; i < args.length - 1; i++) {
      if (/^-(?:exec|execdir|ok|okdir)$/.test(args[i]!.value)) {
        const nextHead = args[i + 1]!;
        const nextName = baseName(nextHead.value);
        if (nextHead.quoted || nextHead.dynamic || isShell(nextName) || isInterpreter(nextName) || nextName === "eval") return "destructive";
      }
    }
  }
  // awk's system() and print | "cmd" run text as commands.
  if (!rule && /^[gmn]?awk$/.test(name) && args.some((w) => /\bsystem\s*\(|\|\s*["&]|["']\s*\|/.test(w.value) || /\|/.test(w.value) && /getline/.test(w.value))) {
    return "destructive";
  }

  if (result === "read-only") {
    const pathOk = head === name || SYSTEM_DIRS.test(head);
    if (!rule || !pathOk || !rule(args)) result = "confirm";
  }
  return result;
}

function classifyAt(command: string, depth: number): CommandClass {
  if (depth > MAX_DEPTH) return "destructive";
  if (command.trim() === "") return "confirm";
  if (DESTRUCTIVE_WORDS.test(command)) return "destructive";
  let lexed: Lexed;
  try {
    lexed = lexCommand(command);
  } catch (e) {
    if (e instanceof Unparsable) return "destructive";
    throw e;
  }
  return classifyLexed(lexed, depth);
}

function classifyLexed(lexed: Lexed, depth: number): CommandClass {
  if (depth > MAX_DEPTH) return "destructive";
  let result: CommandClass = lexed.compound ? "confirm" : "read-only";
  for (const body of lexed.subs) {
    if ((typeof body === "string" ? classifyAt(body, depth + 1) : classifyLexed(body, depth + 1)) === "destructive") return "destructive";
    result = "confirm";
  }
  if (lexed.commands.length === 0) result = "confirm";
  for (const cmd of lexed.commands) {
    const c = classifySimple(cmd, depth);
    if (c === "destructive") return c;
    result = worse(result, c);
  }
  return result;
}

/** The class of a shell command: runs unasked, asks, or asks every time in the destructive style. */
export function classifyCommand(command: string): CommandClass {
  return classifyAt(command, 0);
}

export function isReadOnlyCommand(command: string): boolean {
  return classifyCommand(command) === "read-only";
}

export function commandNeedsConfirm(command: string): { confirm: boolean; destructive: boolean } {
  const c = classifyCommand(command);
  return { confirm: c !== "read-only", destructive: c === "destructive" };
}
