// Entry: the browser notice outside the program, the capture form in the capture window
// ("?window=capture"), the full shell otherwise.
import { mount } from 'svelte';
import App from './components/App.svelte';
import Capture from './components/Capture.svelte';
import BrowserNotice from './components/BrowserNotice.svelte';
import { has_shell } from './lib/native';
import './style.css';

const target = document.getElementById('app')!;
target.replaceChildren();
const capture = new URLSearchParams(location.search).get('window') === 'capture';
if (!has_shell) mount(BrowserNotice, { target });
else if (capture) mount(Capture, { target });
else mount(App, { target });
