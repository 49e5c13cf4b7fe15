// The page's entry. Modules run in the order they are imported here, so the
// first view's code starts loading before anything else is evaluated (React
// among them); then the start-up. No markup here: a JSX module would import
// React's runtime first of all.
import './start-view-code';
import './index';
