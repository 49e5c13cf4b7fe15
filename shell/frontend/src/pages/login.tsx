// The sign-in routes' page.
export { default } from './AuthPage';
