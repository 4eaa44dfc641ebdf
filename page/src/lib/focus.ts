// Focus for the panels, dialogs and menus that open over the page: Escape closes the topmost
// one only, and a closed one hands the focus back to the control that opened it.

// Whether a dialog, a confirmation or a menu lies over the page (each closes on Escape itself),
// so that a side panel under it leaves that Escape alone.
export function layer_open(): boolean {
  return !!document.querySelector('[role="dialog"], [role="alertdialog"], .context-menu');
}

// Notes the element that has the focus now (the button that opened a panel or dialog); the answer
// gives it the focus back once the panel has gone, unless the focus went somewhere else that is
// still on the page in the meantime.
export function focus_returns(): () => void {
  const active = document.activeElement;
  const from = active instanceof HTMLElement && active !== document.body ? active : null;
  return () => {
    // After the closing update has taken the panel's own elements away.
    setTimeout(() => {
      const now = document.activeElement;
      if (!from || !from.isConnected) return;
      if (now && now !== document.body && now.isConnected) return;
      from.focus({ preventScroll: true });
    }, 0);
  };
}
