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

/** Right-clicks the status icon and chooses the menu's last entry, "退出". */
export async function chooseQuit(): Promise<void> {
  const icon = await waitUntil(() => iconGeometry(), 15_000, 'the status icon');
  tool('xdotool', ['mousemove', String(icon.x + Math.floor(icon.w / 2)), String(icon.y + Math.floor(icon.h / 2)), 'click', '3']);
  await new Promise((resolve) => setTimeout(resolve, 700));
  tool('xdotool', ['key', 'Up', 'Return']);
}
