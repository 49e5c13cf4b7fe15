// The home page of the launcher layout.
import { HomeView } from '../home/home-view';

export default function Page() {
  return <HomeView />;
}
