// A system tray (trayer) for the shell's status icon, and its menu's entries.
import { spawn, type ChildProcess } from 'node:child_process';
import { tool, waitUntil } from './sandbox';

let trayer: ChildProcess | null = null;

function panel(): string | undefined {
  return tool('xdotool', ['search', '--classname', '^panel$']).split('\n').find((id) => id.trim())?.trim();
}

/** "WxH X Y" of the first icon embedded in the panel. */
function iconGeometry(): { w: number; h: number; x: number; y: number } | undefined {
  const id = panel();
  if (!id) return undefined;
  for (const line of tool('xwininfo', ['-tree', '-id', id]).split('\n')) {
    if (!line.includes('  0x') || line.includes('child')) continue;
    const m = /(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/.exec(line);
    if (m) return { w: Number(m[1]), h: Number(m[2]), x: Number(m[3]), y: Number(m[4]) };
  }
  return undefined;
}

export async function startTray(): Promise<boolean> {
  if (trayer) return true;
  if (!tool('sh', ['-c', 'command -v trayer'])) return false;
  trayer = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '64', '--heighttype', 'pixel', '--height', '32', '--SetDockType', 'true', '--transparent', 'false'], { stdio: 'ignore' });
  await waitUntil(() => panel(), 10_000, 'the tray panel').catch(() => undefined);
  return panel() !== undefined;
}

export function stopTray(): void {
  trayer?.kill('SIGKILL');
  trayer = null;
}

/**
 * Whether a popup menu shows: a viewable window of the root that no window
 * manager frames (override-redirect), taller than a tooltip.
 */
function popupMenuShown(): boolean {
  for (const id of tool('xdotool', ['search', '--onlyvisible', '--maxdepth', '1', '--name', '']).split('\n')) {
    if (!id.trim()) continue;
    const info = tool('xwininfo', ['-id', id.trim()]);
    if (!info.includes('Override Redirect State: yes') || !info.includes('Map State: IsViewable')) continue;
    if (Number(/Height:\s*(\d+)/.exec(info)?.[1] ?? 0) > 40) return true;
  }
  return false;
}

/**
 * Right-clicks the status icon and chooses the menu's last entry, "退出",
 * once the menu shows (a loaded machine may take seconds to map it; a menu
 * that never showed is asked for again).
 */
export async function chooseQuit(): Promise<void> {
  const icon = await waitUntil(() => iconGeometry(), 15_000, 'the status icon');
  for (let attempt = 0; attempt < 5; attempt += 1) {
    tool('xdotool', ['mousemove', String(icon.x + Math.floor(icon.w / 2)), String(icon.y + Math.floor(icon.h / 2)), 'click', '3']);
    const shown = await waitUntil(() => popupMenuShown(), 10_000, 'the tray menu').then(
      () => true,
      () => false,
    );
    if (shown) {
      tool('xdotool', ['key', 'Up', 'Return']);
      return;
    }
    tool('xdotool', ['key', 'Escape']);
  }
  throw new Error('the tray menu never showed');
}
