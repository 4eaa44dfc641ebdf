// The native commands the page calls, each with whether the native side offers it yet. This is the
// one place that says so: a control whose command is not offered is not shown, and `invoke` refuses
// such a name without reaching the native side. When a command lands, flip its entry here.
// A check runs every name the page's sources invoke through the real dispatcher: an offered name
// must be registered, and a name marked not offered must not be (so the entry is flipped on landing).
export const COMMANDS = {
  app_version: true,
  capture_info: true,
  capture_text: true,
  checkpoint_note: true,
  choose_vault: true,
  close_capture: true,
  create_default_vault: true,
  create_folder: true,
  create_note: true,
  delete_folder: true,
  delete_model: true,
  delete_note: true,
  download_models: true,
  finish_tour: true,
  folders_info: true,
  get_locale: true,
  image_file: true,
  list_tree: true,
  models_info: true,
  move_models: true,
  move_note: true,
  move_vault: true,
  note_history: true,
  open_capture: true,
  open_maker_site: true,
  read_note: true,
  rename_note: true,
  restore_note: true,
  save_image: true,
  save_note: true,
  set_locale: true,
  set_note_align: true,
  set_note_heading_align: true,
  stop_models_download: true,
  tour_seen: true,
  vault_info: true,
  version_body: true,
  set_api_key: true,
  clear_api_key: true,
  set_dictation_key: true,
  clear_dictation_key: true,
  ai_info: true,
  set_ai_options: true,
  dictation_info: true,
  set_dictation_options: true,
  export_pdf: true,
  export_word: true,
  list_books: true,
  set_book: true,
} as const satisfies Record<string, boolean>;

export type Command = keyof typeof COMMANDS;

export function offered(name: Command): boolean {
  return COMMANDS[name] === true;
}
