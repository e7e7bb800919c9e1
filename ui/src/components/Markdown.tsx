import { Fragment, useRef, type ReactNode } from 'react';
import { tr } from '../i18n';
import { openExternal } from '../bridge/shell';
import { isSafeLink, parseBlocks, parseInline, type Block, type Inline } from './markdown';
import { scrollBox, useScrollStop } from './display';

/** A block that keeps its lines or columns (code, a table): wider than the text, it scrolls inside itself. */
function ScrollBlock({ kind, children }: { kind: 'code' | 'table'; children: ReactNode }) {
  const ref = useRef<HTMLDivElement & HTMLPreElement>(null);
  useScrollStop(ref, { label: tr().common.a11y[kind] });
  return kind === 'code' ? <pre ref={ref}>{children}</pre> : <div ref={ref} className="md-table">{children}</div>;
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

function renderBlocks(blocks: Block[], key = 'b'): ReactNode[] {
  return blocks.map((b, i) => {
    const k = `${key}.${i}`;
    switch (b.t) {
      case 'code':
        return (
          <ScrollBlock key={k} kind="code">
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
          <ScrollBlock key={k} kind="table">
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
                {renderBlocks(it.children, `${k}i${j}`)}
              </li>
            ))}
          </L>
        );
      }
      case 'quote':
        return <blockquote key={k}>{renderBlocks(b.blocks, k)}</blockquote>;
      case 'paragraph':
        return <p key={k}>{inline(b.text, k)}</p>;
    }
  });
}

/** `label` names a block that scrolls on its own (see `scrollBox`). */
export function Markdown({ source, selectable, className, label }: { source: string; selectable?: boolean; className?: string; label?: string }) {
  return <div className={['markdown', selectable ? 'selectable' : '', className ?? ''].filter(Boolean).join(' ')} {...(label ? scrollBox(label) : {})}>{renderBlocks(parseBlocks(source ?? ''))}</div>;
}
