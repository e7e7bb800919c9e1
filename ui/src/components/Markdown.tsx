import { Fragment, useRef, type ReactNode } from 'react';
import { fill, tr } from '../i18n';
import { openExternal } from '../bridge/shell';
import { isSafeLink, parseBlocks, parseInline, type Block, type Inline } from './markdown';
import { ScrollBox, useScrollStop } from './display';

/** A block that keeps its lines or columns (code, a table): wider than the text, it scrolls inside itself. */
function ScrollBlock({ kind, label, children }: { kind: 'code' | 'table'; label: string; children: ReactNode }) {
  const ref = useRef<HTMLDivElement & HTMLPreElement>(null);
  useScrollStop(ref, { label });
  return kind === 'code' ? <pre ref={ref}>{children}</pre> : <div ref={ref} className="md-table">{children}</div>;
}

type BlockKind = 'code' | 'table';

/**
 * The names of a text's code blocks and tables, which scroll as named regions: "Table" alone,
 * "Table 1", "Table 2", ... where the text has more than one, so that a screen reader tells them
 * apart. Numbered in the order the blocks are drawn.
 */
interface BlockNames {
  total: Record<BlockKind, number>;
  seen: Record<BlockKind, number>;
}

function countBlocks(blocks: Block[], total: Record<BlockKind, number>): Record<BlockKind, number> {
  for (const b of blocks) {
    if (b.t === 'code' || b.t === 'table') total[b.t]++;
    else if (b.t === 'quote') countBlocks(b.blocks, total);
    else if (b.t === 'list') for (const it of b.items) countBlocks(it.children, total);
  }
  return total;
}

function nextName(names: BlockNames, kind: BlockKind): string {
  const a = tr().common.a11y;
  const n = ++names.seen[kind];
  if (names.total[kind] < 2) return a[kind];
  return fill(kind === 'code' ? a.codeN : a.tableN, { n });
}

// The word shown for an image without alternative text is fixed, whatever the interface language.
const IMAGE_WORD = 'imagine';

function withBreaks(text: string, key: string): ReactNode[] {
  return text.split('\n').flatMap((part, i) => (i === 0 ? [part] : [<br key={`${key}b${i}`} />, part]));
}

function renderInline(nodes: Inline[], key = 'i'): ReactNode[] {
  return nodes.map((n, i) => {
    const k = `${key}.${i}`;
    switch (n.t) {
      case 'text':
        return <Fragment key={k}>{withBreaks(n.text, k)}</Fragment>;
      case 'code':
        return <code key={k}>{n.text}</code>;
      case 'strong':
        return <strong key={k}>{renderInline(n.children, k)}</strong>;
      case 'em':
        return <em key={k}>{renderInline(n.children, k)}</em>;
      case 'del':
        return <del key={k}>{renderInline(n.children, k)}</del>;
      case 'image':
        return <Fragment key={k}>[{n.alt || IMAGE_WORD}]</Fragment>;
      case 'link':
        if (!isSafeLink(n.href)) return <Fragment key={k}>{renderInline(n.children, k)}</Fragment>;
        return (
          <a
            key={k}
            href={n.href}
            rel="noopener noreferrer"
            onClick={(ev) => {
              ev.preventDefault();
              openExternal(n.href);
            }}
          >
            {renderInline(n.children, k)}
          </a>
        );
    }
  });
}

const inline = (text: string, key: string) => renderInline(parseInline(text), key);

function renderBlocks(blocks: Block[], names: BlockNames, key = 'b'): ReactNode[] {
  return blocks.map((b, i) => {
    const k = `${key}.${i}`;
    switch (b.t) {
      case 'code':
        return (
          <ScrollBlock key={k} kind="code" label={nextName(names, 'code')}>
            <code>{b.text}</code>
          </ScrollBlock>
        );
      case 'heading': {
        const H = `h${b.level}` as 'h1';
        return <H key={k}>{inline(b.text, k)}</H>;
      }
      case 'hr':
        return <hr key={k} />;
      case 'table':
        return (
          <ScrollBlock key={k} kind="table" label={nextName(names, 'table')}>
            <table>
              <thead>
                <tr>
                  {b.head.map((c, j) => (
                    <th key={j} style={{ textAlign: b.align[j] ?? undefined }}>
                      {inline(c, `${k}h${j}`)}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {b.rows.map((r, ri) => (
                  <tr key={ri}>
                    {r.map((c, j) => (
                      <td key={j} style={{ textAlign: b.align[j] ?? undefined }}>
                        {inline(c, `${k}r${ri}c${j}`)}
                      </td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </ScrollBlock>
        );
      case 'list': {
        const L = b.ordered ? 'ol' : 'ul';
        return (
          <L key={k}>
            {b.items.map((it, j) => (
              <li key={j} className={it.task !== null ? 'task' : undefined}>
                {it.task !== null && <input type="checkbox" checked={it.task} disabled aria-label={tr().common.a11y.task} readOnly />}
                {inline(it.text, `${k}i${j}`)}
                {renderBlocks(it.children, names, `${k}i${j}`)}
              </li>
            ))}
          </L>
        );
      }
      case 'quote':
        return <blockquote key={k}>{renderBlocks(b.blocks, names, k)}</blockquote>;
      case 'paragraph':
        return <p key={k}>{inline(b.text, k)}</p>;
    }
  });
}

/** `label` names the whole text where it scrolls on its own (see `ScrollBox`). */
export function Markdown({ source, selectable, className, label }: { source: string; selectable?: boolean; className?: string; label?: string }) {
  const blocks = parseBlocks(source ?? '');
  const names: BlockNames = { total: countBlocks(blocks, { code: 0, table: 0 }), seen: { code: 0, table: 0 } };
  const cls = ['markdown', selectable ? 'selectable' : '', className ?? ''].filter(Boolean).join(' ');
  if (label) {
    return (
      <ScrollBox className={cls} label={label}>
        {renderBlocks(blocks, names)}
      </ScrollBox>
    );
  }
  return <div className={cls}>{renderBlocks(blocks, names)}</div>;
}
