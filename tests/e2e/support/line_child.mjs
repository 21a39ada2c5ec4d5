// A helper program driven over its standard input, its standard output read line by line.
import { spawn } from 'node:child_process';

export class LineChild {
  constructor(program, args = []) {
    this.child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    let buffer = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      buffer += chunk;
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        this.lines.push(buffer.slice(0, nl));
        buffer = buffer.slice(nl + 1);
      }
      for (const w of this.waiters.splice(0)) w();
    });
  }
  // The next line starting with prefix (earlier lines are dropped).
  async waitFor(prefix, ms = 20000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const i = this.lines.findIndex((l) => l.startsWith(prefix));
      if (i >= 0) return this.lines.splice(0, i + 1).pop();
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no "${prefix}" line within ${ms} ms (lines: ${JSON.stringify(this.lines)})`);
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(t); resolve(); });
      });
    }
  }
  send(line) { this.child.stdin.write(line + '\n'); }
  stop() { this.child.stdin.end(); }
}
