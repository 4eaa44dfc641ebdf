// i18n-scan fixture
auto a = tr("ui.demo.title");
auto b = tr("ui.demo.absent");
// Add nothing above: the table check expects the absent key's exact position.
auto c = tr("ui.models.name." + id);
