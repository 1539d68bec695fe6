import { createRoot } from 'react-dom/client';
import { AppRoot } from './root';
import { DialogProvider } from './ui';
import './styles.css';

createRoot(document.getElementById('root')!).render(
  <DialogProvider>
    <AppRoot />
  </DialogProvider>,
);
