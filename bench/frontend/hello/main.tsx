// The peer page: a plain React "hello" page built with the front end's toolchain.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <h1 id="hello">hello</h1>
  </StrictMode>,
);
