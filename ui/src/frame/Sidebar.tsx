import { useEffect, useRef, useState } from 'react';
import { fill, tr } from '../i18n';
import { callsCount, formatNumber } from '../i18n/format';
import { Icon } from '../components/Icon';
import { useStore } from '../stores/store';
import { statsStore, type DashboardStats } from '../stores/stats';
import { isActive, navigate, useLocation } from './router';
import { isMac, isSidebarShortcut } from './platform';
import { SystemLoad } from './SystemLoad';

const KEY = 'vortell.sidebar.collapsed';

interface Entry {
  to: string;
  label: () => string;
  icon: string;
  count?: (s: DashboardStats) => number;
  hint?: (s: DashboardStats) => string;
  section?: () => string;
}

export const NAV: Entry[] = [
  { to: '/', label: () => tr().common.nav.dashboard, icon: 'dash' },
  { to: '/agents', label: () => tr().common.nav.agents, icon: 'bot', count: (s) => s.agents_total },
  {
    to: '/calls',
    label: () => tr().common.nav.calls,
    icon: 'list',
    count: (s) => s.calls_today,
    hint: (s) => fill(tr().common.nav.todayHint, { what: callsCount(s.calls_today, s.people_today) }),
  },
  { to: '/numbers', label: () => tr().common.nav.numbers, icon: 'phone', count: (s) => s.numbers_total },
  { to: '/knowledge', label: () => tr().common.nav.knowledge, icon: 'book' },
  { to: '/local-models', label: () => tr().common.nav.localModels, icon: 'chip', section: () => tr().common.nav.sectionEngines },
  { to: '/providers', label: () => tr().common.nav.providers, icon: 'cloud' },
  { to: '/settings', label: () => tr().common.nav.settings, icon: 'gear', section: () => tr().common.nav.sectionSystem },
];

function readCollapsed(): boolean {
  try {
    return localStorage.getItem(KEY) === '1';
  } catch {
    return false;
  }
}

/**
 * A page narrower than this (a small window at a large text zoom: 1024 px at 200 % is 512 px of
 * page) shows the menu folded to its icons, whatever the owner chose for wider ones, so that the
 * page keeps most of the width; the toggle still opens it there, for as long as it stays narrow.
 */
const NARROW = '(max-width: 700px)';

function narrowNow(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(NARROW).matches;
}

export function useSidebarCollapsed(): [boolean, () => void] {
  const [chosen, setChosen] = useState(readCollapsed);
  const [narrow, setNarrow] = useState(narrowNow);
  const [openedNarrow, setOpenedNarrow] = useState(false);
  const narrowRef = useRef(narrow);
  narrowRef.current = narrow;
  const toggle = () => {
    if (narrowRef.current) {
      setOpenedNarrow((o) => !o);
      return;
    }
    setChosen((c) => {
      const next = !c;
      try {
        localStorage.setItem(KEY, next ? '1' : '0');
      } catch {
        // ignored
      }
      return next;
    });
  };
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(NARROW);
    const onChange = () => {
      setNarrow(query.matches);
      setOpenedNarrow(false);
    };
    query.addEventListener('change', onChange);
    // A list tells changes against what was read through it: the width is read once through
    // this one, so a change between the first drawing and now is not missed.
    setNarrow(query.matches);
    return () => query.removeEventListener('change', onChange);
  }, []);
  useEffect(() => {
    const mac = isMac();
    const onKey = (ev: KeyboardEvent) => {
      if (isSidebarShortcut(ev, mac)) {
        ev.preventDefault();
        toggle();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return [narrow ? !openedNarrow : chosen, toggle];
}

export function Sidebar({ collapsed, onToggle }: { collapsed: boolean; onToggle: () => void }) {
  const t = tr().common.nav;
  const stats = useStore(statsStore, (s) => s.stats);
  const { path } = useLocation();
  const shortcut = isMac() ? '⌘B' : 'Ctrl+B';
  const toggleLabel = fill(collapsed ? t.openMenu : t.collapseMenu, { shortcut });
  return (
    <aside className={`sidebar${collapsed ? ' collapsed' : ''}`}>
      <div className="sidebar-top" data-drag-region="">
        <div className="brand" title={collapsed ? 'Vortell' : undefined}>
          <span className="brand-mark">
            <Icon name="phone" size={16} />
          </span>
          {!collapsed && <span className="brand-word">Vortell</span>}
        </div>
        <button type="button" className="icon-btn sidebar-toggle" aria-label={toggleLabel} title={toggleLabel} onClick={onToggle}>
          <Icon name="sidebar" />
        </button>
      </div>
      <nav className="nav" aria-label={t.main}>
        {NAV.map((e) => {
          const count = stats && e.count ? e.count(stats) : 0;
          const label = e.label();
          const tip = collapsed ? (count > 0 ? `${label} (${formatNumber(count)})` : label) : e.hint && stats && count > 0 ? e.hint(stats) : undefined;
          const active = isActive(e.to, path);
          return (
            <div key={e.to}>
              {e.section && !collapsed && <div className="nav-section">{e.section()}</div>}
              {e.section && collapsed && <div className="nav-section-rule" />}
              <a
                href={`#${e.to}`}
                className={`nav-item${active ? ' active' : ''}`}
                aria-current={active ? 'page' : undefined}
                title={tip}
                data-nav={e.to}
                onClick={(ev) => {
                  ev.preventDefault();
                  navigate(e.to);
                }}
              >
                <Icon name={e.icon} />
                {!collapsed && <span className="nav-label">{label}</span>}
                {!collapsed && count > 0 && (
                  <span className="nav-count" title={e.hint && stats ? e.hint(stats) : undefined}>
                    {formatNumber(count)}
                  </span>
                )}
                {collapsed && count > 0 && <span className="nav-count-dot" aria-hidden="true" />}
              </a>
            </div>
          );
        })}
      </nav>
      {!collapsed && <SystemLoad />}
    </aside>
  );
}
