import type { ComponentPropsWithRef } from 'react';

interface Props extends ComponentPropsWithRef<'button'> {
  variant?: 'primary' | 'secondary' | 'quiet';
  size?: 'md' | 'lg' | 'strip';
}

export function Button({ variant = 'secondary', size = 'md', className, type = 'button', ...rest }: Props) {
  const cls = `btn btn-${variant} btn-${size}${className ? ` ${className}` : ''}`;
  return <button type={type} className={cls} {...rest} />;
}
