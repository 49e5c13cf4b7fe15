// The one game the shell serves. Its catalog id also names the game's task
// ids, its pictures' folder and the pages' telemetry app.
export const SERVED_GAME_ID = '82';
