// Where the shell's exported command table and the record types generated
// from it lie: the build folder's copies named by VORNW_COMMAND_TABLE and
// VORNW_COMMAND_RECORDS (CMake sets them for every npm step), else the default
// build folder of this source tree. Pages, types and the fake host import them
// as '@vornw/command-table' and '@vornw/command-records'.
import { fileURLToPath } from 'node:url';

export const COMMAND_TABLE_MODULE = '@vornw/command-table';
export const COMMAND_RECORDS_MODULE = '@vornw/command-records';

export const COMMAND_TABLE =
  process.env.VORNW_COMMAND_TABLE || fileURLToPath(new URL('../../build/frontend/command-table.json', import.meta.url));
export const COMMAND_RECORDS =
  process.env.VORNW_COMMAND_RECORDS || fileURLToPath(new URL('../../build/frontend/command-records.ts', import.meta.url));

export const commandTableAlias = { [COMMAND_TABLE_MODULE]: COMMAND_TABLE, [COMMAND_RECORDS_MODULE]: COMMAND_RECORDS };
