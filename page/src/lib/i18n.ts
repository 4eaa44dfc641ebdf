// Page translation: the build's copy of the two message tables, looked up in the page's language,
// else English, else the key itself; placeholders "%{name}" are filled in one pass, numbers in the
// language's number format, and a filled-in value is never scanned again.

export type Locale = 'bn' | 'en';
export type Params = Record<string, unknown>;
export type Tables = { en: Record<string, string>; bn: Record<string, string> };

const formats = new Map<Locale, Intl.NumberFormat>();

export function format_number(n: number, locale: Locale): string {
  let f = formats.get(locale);
  if (!f) {
    f = new Intl.NumberFormat(locale === 'bn' ? 'bn-BD' : 'en-US');
    formats.set(locale, f);
  }
  return f.format(n);
}

// A text that holds digits of its own (a version, an address) as the language writes them: in
// Bengali every ASCII digit becomes its Bengali digit, the rest stays.
export function localise_digits(text: string, locale: Locale): string {
  if (locale !== 'bn') return text;
  return text.replace(/[0-9]/g, (d) => String.fromCharCode(d.charCodeAt(0) + 0x09e6 - 0x30));
}

export function lookup(tables: Tables, locale: Locale, key: string): string {
  return tables[locale]?.[key] ?? tables.en?.[key] ?? key;
}

export function fill(text: string, params: Params | undefined, locale: Locale): string {
  if (!params) return text;
  return text.replace(/%\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(params, name)) return whole;
    const v = params[name];
    if (v === undefined) return whole;
    if (typeof v === 'number') return format_number(v, locale);
    return String(v);
  });
}

export function translate(tables: Tables, locale: Locale, key: string, params?: Params): string {
  return fill(lookup(tables, locale, key), params, locale);
}
