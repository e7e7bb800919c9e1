import './styles/fonts.css';
import './styles/theme.css';
import './styles/app.css';
import { StrictMode, useEffect } from 'react';
import { createRoot } from 'react-dom/client';
import { restoreLanguage } from './i18n';
import { restoreTheme } from './theme/theme';
import { installShellGuards } from './bridge/shell';
import { installWindowGuards } from './frame/platform';
import { installSinglePlayback } from './components/playback';
import { keepFocusOnThePage } from './components/focus';
import { Root } from './frame/App';
import { followSettingsChanges, loadSettings } from './stores/settings';
import { startStats } from './stores/stats';
import { workletUrl } from './audio/worklets';

// 1. Theme and language from local storage, so the first drawing already has both.
restoreTheme();
restoreLanguage();
// 2. Window-wide guards (no reload or print outside macOS; links to the system browser; the focus
//    never left on the page's body when what held it goes).
installWindowGuards();
installShellGuards();
installSinglePlayback();
keepFocusOnThePage();

// 4. Once the root is shown: the settings (the core's theme and language win, also when changed
//    elsewhere later) and the statistics.
function Start() {
  useEffect(() => {
    void loadSettings();
    followSettingsChanges();
    startStats();
  }, []);
  return null;
}

// 3. The root: frame with routes, and the toast stack.
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Root />
    <Start />
  </StrictMode>,
);

// The worklet module's address is published on the root element: it keeps the module in the
// build (its hash goes into the security policy) and tells the audio screens where it lives.
document.documentElement.dataset.audioWorklet = workletUrl;
