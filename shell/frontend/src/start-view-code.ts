// The page's first module: starts loading the first view's code before the
// page's other modules run (React among them), so that it arrives while they
// still do. Inside another origin's frame it starts nothing.
import { framedByAnotherOrigin } from './shell/framing';
import { earlyViewParts, startViewCode } from './shell/view-code';

if (!framedByAnotherOrigin()) startViewCode(earlyViewParts(window.location.pathname));
