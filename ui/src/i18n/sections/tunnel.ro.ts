// Romanian texts of the tunnel panel: which tunnel program runs.
const tunnel = {
  program: {
    verified: 'Rulează copia cloudflared descărcată și verificată de Vortell ({path}).',
    system: 'Rulează cloudflared instalat de managerul de pachete al sistemului ({path}).',
  },
};

export default tunnel;
