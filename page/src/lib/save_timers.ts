// The editor's two debounced timers: a save 800 ms after the last change, and a history checkpoint
// 20 s after the last save. Each new schedule replaces the earlier one.
export const SAVE_DELAY_MS = 800;
export const CHECKPOINT_DELAY_MS = 20_000;

export class SaveTimers {
  private save_timer: ReturnType<typeof setTimeout> | null = null;
  private checkpoint_timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private actions: { save: () => unknown; checkpoint: () => unknown }) {}

  changed() {
    this.cancel_save();
    this.save_timer = setTimeout(() => {
      this.save_timer = null;
      void this.actions.save();
    }, SAVE_DELAY_MS);
  }

  saved() {
    this.cancel_checkpoint();
    this.checkpoint_timer = setTimeout(() => {
      this.checkpoint_timer = null;
      void this.actions.checkpoint();
    }, CHECKPOINT_DELAY_MS);
  }

  cancel_save() {
    if (this.save_timer !== null) clearTimeout(this.save_timer);
    this.save_timer = null;
  }

  cancel_checkpoint() {
    if (this.checkpoint_timer !== null) clearTimeout(this.checkpoint_timer);
    this.checkpoint_timer = null;
  }
}
