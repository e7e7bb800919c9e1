// The Statistics section: tiles, a stacked bar chart with the tool line, the legend and the
// retention note. The core computes every number; this lays them out.
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import { api } from '../../bridge/api';
import { useDataLoader } from '../../bridge/hooks';
import { Dialog } from '../../components/Dialog';
import { Button, Card, EmptyState, Spinner } from '../../components/display';
import { Select } from '../../components/forms';
import { focusItem, revealItem, takeKey } from '../../components/composite';
import { currentLocale, fill, plural, tr } from '../../i18n';
import { formatDuration, formatNumber, formatPercent } from '../../i18n/format';
import { replaceQuery, useLocation } from '../../frame/router';
import { barWidth, chartTicks, labelEvery, successRate, tipPlacement } from './logic';
import type { AgentStats as Stats } from '../../bridge/records';

const CATS = ['resolved', 'partial', 'transferred', 'no_result', 'no_conversation', 'error'] as const;
const COLORS: Record<string, string> = {
  resolved: 'var(--success-fg)', partial: 'var(--violet-fg)', transferred: 'var(--warning-fg)',
  no_result: 'var(--text-subtle, #8a8f98)', no_conversation: 'var(--text-disabled, #c4c7cc)', error: 'var(--danger-fg)',
};
const PERIODS = ['days7', 'days30', 'months2', 'months3', 'months12', 'all'] as const;
const PERIOD_DAYS: Record<string, number> = { days7: 7, days30: 30, months2: 61, months3: 92, months12: 366, all: Infinity };


function fmt(ms: number, tz: string, opts: Intl.DateTimeFormatOptions): string {
  try {
    return new Intl.DateTimeFormat(currentLocale(), { ...opts, timeZone: tz }).format(ms);
  } catch {
    return new Intl.DateTimeFormat(currentLocale(), opts).format(ms);
  }
}

function bucketName(p: Stats['points'][number], s: Stats): string {
  if (s.bucket === 'day') return fmt(p.start_ms, s.timezone, { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
  if (s.bucket === 'month') return fmt(p.start_ms, s.timezone, { month: 'long', year: 'numeric' });
  const o: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short', year: 'numeric' };
  return `${fmt(p.start_ms, s.timezone, o)} – ${fmt(p.end_ms - 1, s.timezone, o)}`;
}

export function StatsSection({ agentId, openCalls }: { agentId: string; openCalls: (to: string) => void }) {
  const t = tr().agents.stats;
  const loc = useLocation();
  const q = loc.query.get('period') ?? '';
  const period = (PERIODS as readonly string[]).includes(q) ? q : 'days30';
  const [expanded, setExpanded] = useState(false);
  const data = useDataLoader(() => api.stats.agent(agentId, period), [agentId, period], ['calls']);
  const setPeriod = (p: string) => replaceQuery((x) => x.set('period', p));
  const s = data.data;
  const subtitle = s ? fill(t.subtitle, { bucket: t.bucket[s.bucket], tz: s.timezone }) : undefined;
  const select = <Select aria-label={t.periodLabel} value={period} options={PERIODS.map((p) => ({ value: p, label: t.periods[p] }))} onChange={setPeriod} />;
  const open = (p: Stats['points'][number]) => {
    setExpanded(false);
    const qs = new URLSearchParams({ agent: agentId, from: String(p.start_ms), to: String(p.end_ms) });
    if (s?.bucket) qs.set('bucket', s.bucket);
    if (s?.timezone) qs.set('tz', s.timezone);
    openCalls(`/calls?${qs.toString()}`);
  };
  return (
    <Card
      title={t.title}
      subtitle={subtitle}
      actions={
        <>
          {data.loading && s && <Spinner size={12} />}
          {select}
          <Button variant="ghost" icon="external" aria-label={t.expand} disabled={!s} onClick={() => setExpanded(true)} />
        </>
      }
    >
      {!s && data.error ? (
        <EmptyState icon="alert" title={t.loadFailed} description={data.error.message} actions={<Button onClick={data.reload}>{tr().agents.list.retry}</Button>} />
      ) : s ? (
        <StatsBody stats={s} period={period} height={220} onOpen={open} />
      ) : (
        <div>
          <Spinner /> {t.loading}
        </div>
      )}
      {expanded && s && (
        <Dialog open onClose={() => setExpanded(false)} title={t.title} subtitle={subtitle} actions={select} width={1200}>
          <StatsBody stats={s} period={period} height={Math.min(520, Math.max(260, window.innerHeight - 380))} onOpen={open} />
        </Dialog>
      )}
    </Card>
  );
}

function StatsBody({ stats, period, height, onOpen }: { stats: Stats; period: string; height: number; onOpen: (p: Stats['points'][number]) => void }) {
  const t = tr().agents.stats;
  const tot = stats.totals;
  const share = (n: number) => (tot.total > 0 ? fill(t.share, { pct: formatPercent((n * 100) / tot.total) }) : '');
  const rate = successRate(tot);
  return (
    <div className="stats-body">
      <div className="stat-tiles">
        <div className="stat-tile" title={t.help.total}>
          <div className="stat-label">{t.kpi.total}</div>
          <div className="stat-value">{formatNumber(tot.total)}</div>
        </div>
        {[...CATS, 'with_tool' as const].map((k) => (
          <div key={k} className="stat-tile" title={t.help[k]} data-kpi={k}>
            <div className="stat-label">
              <span className="swatch-dot" style={{ background: k === 'with_tool' ? 'var(--accent)' : COLORS[k] }} /> {t.kpi[k]}
            </div>
            <div className="stat-value">{formatNumber(tot[k])}</div>
            <div className="muted small">{share(tot[k])}</div>
          </div>
        ))}
        <div className="stat-tile" title={t.help.rate} data-kpi="rate">
          <div className="stat-label">{t.kpi.rate}</div>
          <div className="stat-value">{formatPercent(rate)}</div>
        </div>
        {stats.avg_duration_ms != null && (
          <div className="stat-tile" title={t.help.avg}>
            <div className="stat-label">{t.kpi.avg}</div>
            <div className="stat-value">{formatDuration(stats.avg_duration_ms)}</div>
          </div>
        )}
      </div>
      {tot.total === 0 && <p className="muted">{t.empty}</p>}
      <Chart stats={stats} height={height} onOpen={onOpen} />
      <div className="legend">
        {CATS.map((k) => (
          <span key={k} title={t.help[k]}>
            <span className="swatch-dot" style={{ background: COLORS[k] }} /> {t.kpi[k]}
          </span>
        ))}
        <span>
          <span className="swatch-line" /> {t.toolLine}
        </span>
      </div>
      {stats.retention_days != null && stats.retention_days < PERIOD_DAYS[period] && <p className="muted small">{plural(t.retentionNote, stats.retention_days)}</p>}
    </div>
  );
}

// The chart's left margin, where the axis' numbers stand [px].
const AXIS = 34;

function Chart({ stats, height, onOpen }: { stats: Stats; height: number; onOpen: (p: Stats['points'][number]) => void }) {
  const t = tr().agents.stats;
  const box = useRef<HTMLDivElement>(null);
  const tipId = useId();
  const [W, setW] = useState(0);
  // The column the keyboard is on (the chart's one tab stop; the last one until then), the one
  // under the mouse, and whether Escape has put the tooltip away until either moves.
  const [active, setActive] = useState<number | null>(null);
  const [focused, setFocused] = useState<number | null>(null);
  const [hovered, setHovered] = useState<number | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const tip = useRef<HTMLDivElement>(null);
  // Set by a key's move: the tooltip it brings is put in view with the column, once drawn.
  const revealTip = useRef(false);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    setW(el.clientWidth);
    const ro = new ResizeObserver(() => setW(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  useEffect(() => {
    setHovered(null);
    setActive(null);
  }, [stats]);
  // The tooltip first, then the column: where the two do not fit together, the focused column is
  // the one in view.
  useLayoutEffect(() => {
    if (!revealTip.current || focused == null) return;
    revealTip.current = false;
    revealItem(tip.current);
    revealItem(column(focused));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focused]);
  const pts = stats.points;
  const n = pts.length;
  // The focused column has the tooltip, whatever the mouse is over: a tooltip of another column
  // could stand over it.
  const shown = dismissed ? null : (focused ?? hovered);
  const Pw = Math.max(0, W - 42);
  const Ph = height - 36;
  const s = n ? Pw / n : 0;
  // The axis holds what is drawn: the stacked categories, which may add up past the total (a
  // call counted in two of them), and the total.
  const max = Math.max(0, ...pts.map((p) => Math.max(p.counts.total, CATS.reduce((sum, k) => sum + p.counts[k], 0))));
  const ticks = chartTicks(max);
  const top = ticks[ticks.length - 1];
  const y = (v: number) => 10 + Ph - (v / top) * Ph;
  const M = labelEvery(s);
  const bw = barWidth(s);
  const cx = (i: number) => AXIS + i * s + s / 2;
  const stop = active != null && active < n ? active : n - 1;
  const label = (p: Stats['points'][number]) => (stats.bucket === 'month' ? fmt(p.start_ms, stats.timezone, { month: 'short', year: '2-digit' }) : fmt(p.start_ms, stats.timezone, { day: 'numeric', month: 'short' }));
  const column = (i: number) => box.current?.querySelectorAll<SVGElement>('[data-bucket]')[i];
  // A key's move to column `i` (none past either end, nor to where the focus is).
  const move = (i: number) => {
    const el = column(i);
    if (!el || el === document.activeElement) return;
    revealTip.current = true;
    focusItem(el);
  };
  const place = shown != null && pts[shown] ? tipPlacement(W, AXIS + shown * s, AXIS + (shown + 1) * s) : null;
  return (
    <div
      ref={box}
      className="chart"
      role="group"
      aria-label={fill(t.chartLabel, { bucket: t.bucket[stats.bucket] })}
      style={{ height }}
      onMouseLeave={() => setHovered(null)}
    >
      {W > 0 && (
        <svg width={W} height={height}>
          {ticks.map((v) => (
            <g key={v}>
              <line x1={AXIS} x2={AXIS + Pw} y1={y(v)} y2={y(v)} className="grid" />
              <text x={28} y={y(v) + 4} textAnchor="end" className="tick">
                {formatNumber(v)}
              </text>
            </g>
          ))}
          {shown != null && <rect x={AXIS + shown * s} y={10} width={s} height={Ph} className="hover-band" />}
          {pts.map((p, i) => {
            let acc = 0;
            return (
              <g key={i}>
                {CATS.map((k) => {
                  const v = p.counts[k];
                  if (!v) return null;
                  const y0 = y(acc);
                  acc += v;
                  const h = Math.max(0.5, y0 - y(acc));
                  return <rect key={k} x={cx(i) - bw / 2} y={y0 - h} width={bw} height={h} fill={COLORS[k]} />;
                })}
                {i % M === 0 && (
                  <text x={cx(i)} y={height - 8} textAnchor="middle" className="tick">
                    {label(p)}
                  </text>
                )}
              </g>
            );
          })}
          <polyline fill="none" stroke="var(--accent)" strokeWidth={1.5} points={pts.map((p, i) => `${cx(i).toFixed(1)},${y(p.counts.with_tool).toFixed(1)}`).join(' ')} />
          {pts.map((p, i) => (p.counts.with_tool > 0 ? <circle key={i} cx={cx(i)} cy={y(p.counts.with_tool)} r={shown === i ? 4 : 2.5} fill="var(--accent)" /> : null))}
          {pts.map((p, i) => {
            const has = p.counts.total > 0;
            const name = bucketName(p, stats);
            return (
              // The column's stop reaches 6 px past the plot above and below, so that its ring
              // (drawn inside it, see agents.css) stands clear of the bars and of the axis.
              <rect
                key={i}
                data-bucket={i}
                x={AXIS + i * s}
                y={4}
                width={s}
                height={Ph + 12}
                fill="transparent"
                tabIndex={i === stop ? 0 : -1}
                role={has ? 'button' : 'img'}
                aria-label={has ? fill(t.openBar, { range: name, calls: plural(tr().common.counts.calls, p.counts.total) }) : `${name}: ${plural(tr().common.counts.calls, 0)}`}
                aria-describedby={shown === i ? tipId : undefined}
                style={{ cursor: has ? 'pointer' : 'default' }}
                onMouseEnter={() => {
                  setHovered(i);
                  setDismissed(false);
                }}
                onFocus={() => {
                  setFocused(i);
                  setActive(i);
                  setDismissed(false);
                }}
                onBlur={() => setFocused((f) => (f === i ? null : f))}
                onClick={() => has && onOpen(p)}
                onKeyDown={(e) =>
                  takeKey(e, {
                    // Put away, as a tooltip is; taken, so that a second Escape is the dialog's.
                    Escape: shown != null && (() => setDismissed(true)),
                    ArrowLeft: () => move(i - 1),
                    ArrowRight: () => move(i + 1),
                    Home: () => move(0),
                    End: () => move(n - 1),
                    // A column without calls opens nothing, and Space scrolls no page from it.
                    Enter: () => has && onOpen(p),
                    Space: () => has && onOpen(p),
                  })
                }
              />
            );
          })}
        </svg>
      )}
      {place && shown != null && (
        <div
          ref={tip}
          id={tipId}
          role="tooltip"
          className="chart-tip"
          data-side={place.side}
          style={place.side === 'above' ? { left: place.left, width: place.width, bottom: 'calc(100% + 8px)' } : { left: place.left, width: place.width, top: 0 }}
        >
          <strong>{bucketName(pts[shown], stats)}</strong>
          <div>
            {t.kpi.total}: {formatNumber(pts[shown].counts.total)}
          </div>
          {[...CATS].reverse().map((k) => (
            <div key={k}>
              <span className="swatch-dot" style={{ background: COLORS[k] }} /> {t.kpi[k]}: {formatNumber(pts[shown].counts[k])}
            </div>
          ))}
          <div>
            <span className="swatch-line" /> {t.kpi.with_tool}: {formatNumber(pts[shown].counts.with_tool)}
          </div>
          <div>
            {t.kpi.rate}: {formatPercent(successRate(pts[shown].counts))}
          </div>
          {pts[shown].counts.total > 0 && <div className="muted small">{t.clickHint}</div>}
        </div>
      )}
    </div>
  );
}
