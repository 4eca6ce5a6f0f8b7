// The inputs of the assistant's benches, shared by the Node bench (ui/src/test/
// assistant.bench.ts) and the window bench (e2e/tests/assistant_window.bench.ts), which runs this
// text inside the page, so it stays plain JavaScript without imports.

/** A reply of at least `size` characters with every block and inline form of the chat markdown. */
export function markdownReply(size) {
  const parts = [];
  let length = 0;
  for (let i = 0; length < size; i++) {
    const section = [
      `## Section ${i}: app-${i}.service`,
      `The unit **app-${i}** restarted *twice* in the last hour; see \`journalctl -u app-${i}\` and [the runbook](https://example.com/runbook/${i}).`,
      `Memory grew from ~~${i} MiB~~ to ${i * 2} MiB, while my_var_name and 2*3*4 stay plain enough to scan.`,
      "",
      `- check \`/etc/app-${i}/config.yml\` for **typos**`,
      `- restart with *care*`,
      `1. read the journal`,
      `2) compare the config`,
      "",
      "| Unit | State | Note |",
      "|------|:-----:|------|",
      `| app-${i} | \`active\` | **ok** |`,
      `| worker-${i} | failed | see [logs](https://example.com/logs/${i}) |`,
      "",
      "```bash",
      `journalctl -u app-${i} --no-pager -n 200 | grep -i error | tail -n 20`,
      `systemctl status app-${i}`,
      "```",
      `> The last deploy of app-${i} changed the port.`,
      "---",
      "",
    ].join("\n");
    parts.push(section);
    length += section.length + 1;
  }
  return parts.join("\n");
}

/** A 4 KiB read-only pipeline list, the longest plain form the gate reads in full. */
export function longCommand(size = 4096) {
  const step = "journalctl -u nginx --no-pager -n 200 2>&1 | grep -E 'error|warn' | sort | uniq -c | sort -rn | head -n 20; ";
  let text = "";
  while (text.length + step.length <= size) text += step;
  return (text + "ls -la /var/log " + "x".repeat(size)).slice(0, size);
}

/** A 4 KiB command of quotes, escapes and nested substitutions: the lexer's slowest path. */
export function quotedCommand(size = 4096) {
  const step = `echo "$(printf '%s' "a\\"b")" \`date\` \${HOME} $'\\x41' | grep -e "x" ; `;
  let text = "";
  while (text.length + step.length <= size) text += step;
  return text;
}

/** `n` numbered lines with a tag, joined by line feeds and ending in one. */
export function numberedLines(n, tag) {
  const lines = [];
  for (let i = 0; i < n; i++) lines.push(`${tag} line ${i} of the configuration, with some words to compare`);
  return lines.join("\n") + "\n";
}
