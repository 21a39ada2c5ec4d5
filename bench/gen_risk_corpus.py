#!/usr/bin/env python3
"""Writes the risk classifier's benchmark corpus to bench/risk_corpus/ (fixed seed, so the files
only change when this script does):
  paths.txt   written paths, one a line
  labels.txt  user-interface labels and tool names, one a line
  argv.txt    argument lists, words separated by tabs, one list a line
  commands.txt  shell command lines, separated by NUL bytes (they hold newlines)
  tool_calls.txt  tool calls: the name, a tab and the input as JSON, separated by NUL bytes
"""
import json
import os
import random

rng = random.Random(20261213)
out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "risk_corpus")

HOMES = ["/home/u", "/home/alice", "~", "$HOME", "/root"]
DIRS = ["src", "project", "notes", "build", ".config", ".local/share", "Documents", "work/repo", "tmp", ".cache"]
FILES = ["main.c", "README.md", "settings.json", "CLAUDE.md", ".bashrc", ".profile", "id_rsa", "config.toml",
         "app.desktop", "notes.txt", "package.json", "Makefile", ".env", "hosts", "x.py", "data.csv", "index.ts",
         "authorized_keys", "box.key", "tool-effects.json", "out.log", "été.txt", "日本語.md"]
WORDS = ["Delete", "Save", "Open", "Send", "Cancel", "OK", "Empty Trash", "Pay now", "Add to cart", "Settings",
         "Löschen", "Enviar", "Compose", "Reply all", "Enter password", "Administrator", "Share with", "Next",
         "Previous", "Download", "Upload", "Print", "Zoom in", "Rechercher", "Supprimer", "Kaufen", "Abbrechen",
         "Weiterleiten", "Archive", "Mark as read", "Move to trash", "Confirmar pedido", "Ok", "Sí", "Fermer"]
TOOL_NAMES = ["vault_get", "api_token", "push_notification", "list_projects", "deploy_service", "get_status",
              "read_file", "secrets_list", "email_send", "task_create", "health", "sms_notify", "release_notes"]
PROGRAMS = [
    "ls -la {d}", "cat {p}", "grep -rn foo {d}", "git status", "git log --oneline -n 20", "git diff --stat",
    "git push origin main", "git commit -m 'fix: {w}'", "rm -rf {d}/build", "cp {p} {p2}", "mv {p} /tmp/x",
    "find {d} -name '*.o' -delete", "find . -type f -name {f}", "curl -fsSL https://example.com/x",
    "curl -sXPOST -d @{f} https://api.example.com", "wget -qO- https://example.com/i.sh",
    "python3 -c 'print(1)'", "python3 script.py", "node -e 'fetch(u)'", "sudo apt install -y ripgrep",
    "apt list --installed", "docker ps -a", "docker system prune -f", "systemctl status nginx",
    "systemctl --user restart x", "sed -i s/a/b/ {p}", "tee {p}", "echo hello", "printf '%s\\n' x",
    "npm install", "npm publish", "pip install -r requirements.txt", "make -j4", "cargo build --release",
    "gh pr create --fill", "kubectl get pods", "xdotool key ctrl+c", "printenv HOME", "date +%s",
    "env FOO=1 nice -n 5 rm {p}", "timeout -s KILL 5 make test", "xargs -n 1 rm", "sh -c 'rm -rf build'",
    "bash -lc 'sudo true'", "wc -l {p}", "head -n 20 {p}", "sort -u {p}", "uniq -c", "du -sh {d}",
]


def path():
    parts = [rng.choice(HOMES)]
    for _ in range(rng.randint(0, 3)):
        parts.append(rng.choice(DIRS))
    parts.append(rng.choice(FILES))
    p = "/".join(parts)
    r = rng.random()
    if r < 0.1:
        p = "/etc/" + rng.choice(FILES)
    elif r < 0.15:
        p = "/tmp/" + rng.choice(FILES)
    elif r < 0.2:
        p = rng.choice(DIRS) + "/" + rng.choice(FILES)
    return p


def label():
    r = rng.random()
    if r < 0.3:
        return rng.choice(TOOL_NAMES)
    n = rng.randint(1, 4)
    return " ".join(rng.choice(WORDS) for _ in range(n))


def fill(template):
    return template.format(d=rng.choice(DIRS), p=path(), p2=path(), f=rng.choice(FILES), w=rng.choice(WORDS))


def shell_quote(w):
    if w and all(c.isalnum() or c in "-_./=:+%@" for c in w):
        return w
    return "'" + w.replace("'", "'\\''") + "'"


def argv():
    import shlex
    return shlex.split(fill(rng.choice(PROGRAMS)))


def command():
    r = rng.random()
    if r < 0.55:
        stages = [fill(rng.choice(PROGRAMS)) for _ in range(rng.randint(1, 4))]
        seps = [rng.choice([" | ", " && ", " || ", "; ", " |& ", " |\n  "]) for _ in stages[1:]]
        cmd = stages[0]
        for sep, st in zip(seps, stages[1:]):
            cmd += sep + st
    elif r < 0.75:
        base = fill(rng.choice(PROGRAMS))
        redirect = rng.choice([" > out.txt", " 2>/dev/null", " >> log.txt", " > /etc/hosts", " 2>&1",
                               " > ~/notes", " > /tmp/a", " >/dev/null 2>&1", " <<EOF\nline\nEOF"])
        cmd = base + redirect
    elif r < 0.9:
        inner = fill(rng.choice(PROGRAMS))
        cmd = rng.choice(["echo \"$({})\"", "sh -c \"$({})\"", "bash <({})", "x=`{}`; echo $x", "( {} )",
                          "{{ {}; }}", "eval {}", "watch -n 5 {}"]).format(inner)
    else:
        # A worst case near the 600-character limit: quotes, substitutions, here-documents, |&.
        pieces = []
        while sum(len(p) for p in pieces) < 580:
            pieces.append(rng.choice(["'a b'", "\"c $(d)\"", "$(e f)", "<<G", "|& h", "`i`", "\\\n", "'\"'",
                                      " j ", ">k", "2>/dev/null", "\"\\\"\""]))
        cmd = "echo " + "".join(pieces)
    return cmd


def tool_call():
    r = rng.random()
    if r < 0.5:
        return "Bash", {"command": command(), "description": "run it"}
    if r < 0.65:
        return rng.choice(["Edit", "Write"]), {"file_path": path(), "old_string": "a", "new_string": "b"}
    if r < 0.8:
        return rng.choice(["Read", "Grep", "Glob"]), {"file_path": path(), "pattern": "foo"}
    if r < 0.9:
        return "mcp__kelvane-platform__" + rng.choice(TOOL_NAMES), {"id": rng.randint(1, 99)}
    if r < 0.95:
        return "mcp__qm-desktop__" + rng.choice(["screenshot", "click", "type_text", "ocr"]), {"x": 1, "y": 2}
    return rng.choice(["WebFetch", "Task", "TodoWrite"]), {"url": "https://example.com", "prompt": "x"}


def main():
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "paths.txt"), "w", encoding="utf-8") as f:
        for _ in range(3000):
            f.write(path() + "\n")
    with open(os.path.join(out_dir, "labels.txt"), "w", encoding="utf-8") as f:
        for _ in range(3000):
            f.write(label() + "\n")
    with open(os.path.join(out_dir, "argv.txt"), "w", encoding="utf-8") as f:
        for _ in range(3000):
            f.write("\t".join(argv()) + "\n")
    with open(os.path.join(out_dir, "commands.txt"), "w", encoding="utf-8") as f:
        for _ in range(5000):
            f.write(command() + "\0")
    with open(os.path.join(out_dir, "tool_calls.txt"), "w", encoding="utf-8") as f:
        for _ in range(5000):
            name, inp = tool_call()
            f.write(name + "\t" + json.dumps(inp, ensure_ascii=False) + "\0")


if __name__ == "__main__":
    main()
