import { useCallback, useEffect, useRef, useState, type CSSProperties, type RefObject } from 'react';
import { useLang } from '../i18n';
import { Toasts } from '../components/Toasts';
import { NotFoundPage } from '../pages/NotFound';
import { SettingsPage } from '../pages/settings/SettingsPage';
import { DashboardPage } from '../pages/dashboard/DashboardPage';
import { CallsPage } from '../pages/calls/CallsPage';
import { CallDetailPage } from '../pages/calls/CallDetail';
import { ProvidersPage } from '../pages/providers/ProvidersPage';
import { LocalModelsPage } from '../pages/localModels/LocalModelsPage';
import { NumbersPage } from '../pages/numbers/NumbersPage';
import { AgentsList } from '../pages/agents/AgentsList';
import { AgentPage } from '../pages/agents/AgentPage';
import { KnowledgePage } from '../pages/knowledge/KnowledgePage';
import { startUpdates } from '../stores/updates';
import { settingsStore } from '../stores/settings';
import { AvailabilityIndicator } from './Availability';
import { LiveMonitor } from './Monitor';
import { dockStore } from '../stores/dock';
import { useStore } from '../stores/store';
import { matchRoute, useLocation, type RouteMatch } from './router';
import { Sidebar, useSidebarCollapsed } from './Sidebar';
import { isMac } from './platform';
import { UpdateBanner } from './UpdateBanner';
import { InterruptedImport } from './InterruptedImport';

function Page({ route }: { route: RouteMatch }) {
  switch (route.page) {
    case 'dashboard':
      return <DashboardPage />;
    case 'agents':
      return <AgentsList />;
    case 'agent':
      return <AgentPage key={route.id} id={route.id} />;
    case 'calls':
      return <CallsPage caller={route.caller} />;
    case 'call':
      return <CallDetailPage key={route.id} id={route.id} />;
    case 'numbers':
      return <NumbersPage />;
    case 'knowledge':
      return <KnowledgePage />;
    case 'localModels':
      return <LocalModelsPage />;
    case 'providers':
      return <ProvidersPage />;
    case 'settings':
      return <SettingsPage />;
    default:
      return <NotFoundPage />;
  }
}

/** Room from the window's bottom edge up to the dock's top, where the dock starts covering a page. */
const DOCK_GAP_PX = 8;

/**
 * How much room the bottom of every page leaves for the dock (update banner, monitor, availability
 * pill), kept current as the dock grows and shrinks, so that the end of a page can always be
 * scrolled out from under it.
 */
function useDockRoom(dock: RefObject<HTMLDivElement | null>): number {
  const room = useStore(dockStore, (s) => s.room);
  useEffect(() => {
    const el = dock.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const measure = () => {
      const r = el.getBoundingClientRect();
      const next = r.height > 0 ? Math.ceil(window.innerHeight - r.top + DOCK_GAP_PX) : 0;
      if (next !== dockStore.get().room) dockStore.set({ room: next });
    };
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    window.addEventListener('resize', measure);
    measure();
    return () => {
      observer.disconnect();
      window.removeEventListener('resize', measure);
    };
  }, [dock]);
  return room;
}

function Frame() {
  const [collapsed, toggle] = useSidebarCollapsed();
  const loc = useLocation();
  const route = matchRoute(loc);
  const content = useRef<HTMLElement>(null);
  const dock = useRef<HTMLDivElement>(null);
  const dockRoom = useDockRoom(dock);

  useEffect(() => {
    startUpdates();
  }, []);
  const [availabilityOpen, setAvailabilityOpen] = useState(false);
  const [monitorOpen, setMonitorOpen] = useState(false);
  const onPanelChange = useCallback((open: boolean) => setAvailabilityOpen(open), []);
  useEffect(() => dockStore.set({ panelWidth: availabilityOpen || monitorOpen ? 360 : 0 }), [availabilityOpen, monitorOpen]);

  useEffect(() => {
    content.current?.scrollTo?.({ top: 0 });
  }, [loc.path]);

  return (
    <div className={`frame${isMac() ? ' mac' : ''}${collapsed ? ' sidebar-collapsed' : ''}`} style={{ '--dock-room': `${dockRoom}px` } as CSSProperties}>
      <Sidebar collapsed={collapsed} onToggle={toggle} />
      <main className="content" ref={content}>
        <div className="drag-band" data-drag-region="" />
        <Page route={route} />
      </main>
      <div className="dock" ref={dock}>
        <UpdateBanner />
        <div className="dock-monitor-slot" data-focus-return="">
          <LiveMonitor availabilityOpen={availabilityOpen} onPanelChange={setMonitorOpen} />
        </div>
        <AvailabilityIndicator onPanelChange={onPanelChange} />
      </div>
      <InterruptedImport />
    </div>
  );
}

/** The whole tree is keyed by the interface language: a change draws everything again. */
export function Root() {
  const lang = useLang();
  const settled = useStore(settingsStore, (s) => s.settings !== null || s.error !== null);
  // Once the core's settings are in (or failed to come), the tree has been drawn in the core's
  // language and is not drawn again unasked: the root element says so (`data-settled`), and the
  // browser tests wait for it before they click, since a click during that redraw is lost.
  useEffect(() => {
    if (settled) document.documentElement.dataset.settled = '';
  }, [settled, lang]);
  return (
    <div key={lang} className="root">
      <Frame />
      <Toasts />
    </div>
  );
}
