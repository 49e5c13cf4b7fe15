// The page's entry. It runs as soon as it and the view code have arrived: the
// view code starts loading the first view's code, then the start-up follows
// with the application (React among it), which index.html asks for from the
// start. No markup here: a JSX module would import React's runtime first of all.
import './start-view-code';

void import('./index');
