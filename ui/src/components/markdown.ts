// A small Markdown subset parsed into a tree. Raw HTML is never interpreted: every character of
// the source ends up as text or as one of the elements below.

export type Inline =
  | { t: 'text'; text: string }
  | { t: 'code'; text: string }
  | { t: 'strong' | 'em' | 'del'; children: Inline[] }
  | { t: 'link'; href: string; children: Inline[] }
  | { t: 'image'; alt: string };

export interface ListItem {
  task: boolean | null;
  text: string;
  children: Block[];
}

export type Block =
  | { t: 'code'; text: string }
  | { t: 'heading'; level: number; text: string }
  | { t: 'hr' }
  | { t: 'table'; head: string[]; align: ('left' | 'right' | 'center' | null)[]; rows: string[][] }
  | { t: 'list'; ordered: boolean; items: ListItem[] }
  | { t: 'quote'; blocks: Block[] }
  | { t: 'paragraph'; text: string };

const FENCE = /^(```|~~~)/;
const HEADING = /^(#{1,6}) +(.*?)(?: +#+)? *$|^(#{1,6}) *$/;
const RULE = /^ {0,3}([-*_])(?: *\1){2,} *$/;
const LIST_ITEM = /^(\s*)([-*+]|\d+[.)]) +(.*)$|^(\s*)([-*+]|\d+[.)])$/;
const TABLE_SEP = /^\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

const indentOf = (line: string): number => {
  let n = 0;
  for (const ch of line) {
    if (ch === ' ') n += 1;
    else if (ch === '\t') n += 2;
    else break;
  }
  return n;
};

const stripIndent = (line: string, n: number): string => {
  let removed = 0;
  let i = 0;
  while (i < line.length && removed < n && (line[i] === ' ' || line[i] === '\t')) {
    removed += line[i] === '\t' ? 2 : 1;
    i++;
  }
  return line.slice(i);
};

function splitRow(line: string): string[] {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|') && !s.endsWith('\\|')) s = s.slice(0, -1);
  return s.split('|').map((c) => c.trim());
}

function isListLine(line: string): RegExpMatchArray | null {
  if (RULE.test(line)) return null;
  return line.match(LIST_ITEM);
}

function startsBlock(line: string): boolean {
  return FENCE.test(line) || HEADING.test(line) || RULE.test(line) || line.startsWith('>') || !!isListLine(line) || line.startsWith('|');
}

function parseList(lines: string[], start: number, baseIndent: number): { block: Block; next: number } {
  const first = isListLine(lines[start])!;
  const ordered = /\d/.test(first[2] ?? first[5] ?? '');
  const items: ListItem[] = [];
  let i = start;
  while (i < lines.length) {
    const line = lines[i];
    if (line.trim() === '') break;
    const m = isListLine(line);
    const ind = indentOf(line);
    if (m && ind === baseIndent) {
      let text = m[3] ?? '';
      let task: boolean | null = null;
      const tm = text.match(/^\[([ xX])\] ?(.*)$/);
      if (tm) {
        task = tm[1] !== ' ';
        text = tm[2];
      }
      items.push({ task, text, children: [] });
      i++;
      continue;
    }
    if (ind < baseIndent || items.length === 0) break;
    if (m && ind >= baseIndent + 2) {
      const nested = parseList(lines, i, ind);
      items[items.length - 1].children.push(nested.block);
      i = nested.next;
      continue;
    }
    if (ind >= baseIndent + 2) {
      const item = items[items.length - 1];
      item.text += '\n' + line.trim();
      i++;
      continue;
    }
    break;
  }
  return { block: { t: 'list', ordered, items }, next: i };
}

export function parseBlocks(source: string): Block[] {
  const lines = source.replace(/\r\n?/g, '\n').split('\n');
  const out: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (line.trim() === '') {
      i++;
      continue;
    }
    const fence = line.match(FENCE);
    if (fence) {
      const body: string[] = [];
      i++;
      while (i < lines.length && !lines[i].startsWith(fence[1])) body.push(lines[i++]);
      i++; // closing fence (or end)
      out.push({ t: 'code', text: body.join('\n') });
      continue;
    }
    const h = line.match(HEADING);
    if (h) {
      out.push({ t: 'heading', level: (h[1] ?? h[3]).length, text: h[2] ?? '' });
      i++;
      continue;
    }
    if (RULE.test(line)) {
      out.push({ t: 'hr' });
      i++;
      continue;
    }
    if (line.startsWith('|') && i + 1 < lines.length && TABLE_SEP.test(lines[i + 1]) && lines[i + 1].includes('-')) {
      const head = splitRow(line);
      const align = splitRow(lines[i + 1]).map((c) =>
        c.startsWith(':') && c.endsWith(':') ? 'center' : c.endsWith(':') ? 'right' : c.startsWith(':') ? 'left' : null,
      );
      i += 2;
      const rows: string[][] = [];
      while (i < lines.length && lines[i].startsWith('|')) rows.push(splitRow(lines[i++]));
      out.push({ t: 'table', head, align, rows });
      continue;
    }
    if (isListLine(line)) {
      const r = parseList(lines, i, indentOf(line));
      out.push(r.block);
      i = r.next;
      continue;
    }
    if (line.startsWith('>')) {
      const inner: string[] = [];
      while (i < lines.length && lines[i].startsWith('>')) inner.push(lines[i++].replace(/^> ?/, ''));
      out.push({ t: 'quote', blocks: parseBlocks(inner.join('\n')) });
      continue;
    }
    const para: string[] = [line];
    i++;
    while (i < lines.length && lines[i].trim() !== '' && !startsBlock(lines[i])) para.push(lines[i++]);
    out.push({ t: 'paragraph', text: para.map((l) => stripIndent(l, indentOf(l))).join('\n') });
  }
  return out;
}

const SAFE_LINK = /^(https?:\/\/|mailto:)/i;
export const isSafeLink = (href: string): boolean => SAFE_LINK.test(href.trim());

interface Rule {
  re: RegExp;
  make: (m: RegExpExecArray) => Inline;
}

const RULES: Rule[] = [
  { re: /`([^`]+)`/y, make: (m) => ({ t: 'code', text: m[1] }) },
  { re: /!\[([^\]]*)\]\(([^)\s]*)\)/y, make: (m) => ({ t: 'image', alt: m[1] }) },
  { re: /\*\*(?=\S)([\s\S]+?)\*\*/y, make: (m) => ({ t: 'strong', children: parseInline(m[1]) }) },
  { re: /__(?=\S)([\s\S]+?)__/y, make: (m) => ({ t: 'strong', children: parseInline(m[1]) }) },
  { re: /\*(?=\S)([^*]+?)\*/y, make: (m) => ({ t: 'em', children: parseInline(m[1]) }) },
  { re: /_(?=\S)([^_]+?)_/y, make: (m) => ({ t: 'em', children: parseInline(m[1]) }) },
  { re: /~~(?=\S)([\s\S]+?)~~/y, make: (m) => ({ t: 'del', children: parseInline(m[1]) }) },
  { re: /\[([^\]]+)\]\(([^)\s]*)\)/y, make: (m) => ({ t: 'link', href: m[2], children: parseInline(m[1]) }) },
];

export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  let buf = '';
  let i = 0;
  outer: while (i < text.length) {
    for (const rule of RULES) {
      rule.re.lastIndex = i;
      const m = rule.re.exec(text);
      if (m) {
        if (buf) out.push({ t: 'text', text: buf });
        buf = '';
        out.push(rule.make(m));
        i += m[0].length;
        continue outer;
      }
    }
    buf += text[i++];
  }
  if (buf) out.push({ t: 'text', text: buf });
  return out;
}
