// The wiki draft belongs to the workspace while it is open: the review panel makes it, the note area
// shows it (`shown`), and it lives until it is saved or discarded.
import type { WikiDraft } from './review';

export const wiki = $state({ draft: null as WikiDraft | null, shown: false });
