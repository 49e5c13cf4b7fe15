// Where the shell's exported command table lies: the build folder's copy
// named by VORNW_COMMAND_TABLE (CMake sets it for every npm step), else the
// default build folder of this source tree. Pages, types and the fake host
// import it as '@vornw/command-table'.
import { fileURLToPath } from 'node:url';

export const COMMAND_TABLE_MODULE = '@vornw/command-table';

export const COMMAND_TABLE =
  process.env.VORNW_COMMAND_TABLE || fileURLToPath(new URL('../../build/frontend/command-table.json', import.meta.url));

export const commandTableAlias = { [COMMAND_TABLE_MODULE]: COMMAND_TABLE };
