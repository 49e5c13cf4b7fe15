// Imported first by the entry: asks for the opened path's page as soon as the
// module loader's script module is set up, before the application's own
// modules are, so that the page's code arrives while they are. Nothing
// happens inside another origin's frame.
import { framedByAnotherOrigin } from './framing';
import { preloadPageCode } from './page-code';

if (!framedByAnotherOrigin()) preloadPageCode(window.location.pathname);
