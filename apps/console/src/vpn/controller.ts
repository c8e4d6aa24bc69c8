import { findBridge } from "./bridge";
import { DesktopVpnController } from "./desktop";
import { PreviewVpnController } from "./preview";
import type { VpnController } from "./types";

/** Whether the page runs inside the desktop program; taken once, when the script loads. */
export const inDesktop: boolean = findBridge(globalThis) !== null;

let controller: VpnController | null = null;

/** The page's one controller, created on first use and kept for the page's life. */
export function getController(): VpnController {
  if (!controller) controller = inDesktop ? new DesktopVpnController() : new PreviewVpnController();
  return controller;
}
