// Command errors as the page keeps them: {code, params, message}. A command's error object stays as it
// is (a missing model's `name` is filled from its id); anything else (a rejection text, an exception)
// becomes "err.unknown" carrying its text.

export interface CommandError {
  code: string;
  params: Record<string, string>;
  message: string;
}

export function normalise_error(value: unknown, translate: (key: string) => string): CommandError {
  if (value && typeof value === 'object' && typeof (value as { code?: unknown }).code === 'string') {
    const e = value as CommandError;
    const params = e.params && typeof e.params === 'object' ? e.params : {};
    if (e.code.endsWith('.model_missing') && typeof params.id === 'string') {
      return { ...e, params: { ...params, name: translate('ui.models.name.' + params.id) } };
    }
    return e.params === params ? e : { ...e, params };
  }
  let message: string;
  if (typeof value === 'string') message = value;
  else if (value instanceof Error) message = value.message;
  else {
    try {
      message = JSON.stringify(value) ?? String(value);
    } catch {
      message = String(value);
    }
  }
  return { code: 'err.unknown', params: {}, message };
}
