// The real-name routes' page.
export { default } from './RealNamePage';
