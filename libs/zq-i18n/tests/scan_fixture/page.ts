// Key uses of the page's kinds, for the key scan's test.
const title = t(`ui.tour.${step}_title`);
const file = 'review.json';
const deliberate = t('ui.demo.not_there'); // i18n-scan: ignore
const built = t('ui.mystery.' + what);
