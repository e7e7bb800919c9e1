import { tr } from '../i18n';
import { Button, EmptyState, PageHeader } from '../components/display';

export function NotFoundPage() {
  const t = tr().common.notFound;
  return (
    <div className="page" data-page="not-found">
      <PageHeader title={t.title} />
      <EmptyState icon="alert" title={t.body} actions={<Button to="/" variant="primary">{t.back}</Button>} />
    </div>
  );
}
